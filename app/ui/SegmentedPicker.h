#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QAbstractButton;
class QHBoxLayout;

namespace qv::ui {

// A segmented control on Qt widgets: a row of checkable buttons of which at most one is
// selected (the picker keeps the single selection; none may be selected). Clicking a
// segment, or Space on the one Tab reached, selects it and calls onSegmentClicked with its
// index; selecting from code calls nothing. Main thread.
class SegmentedPicker final : public QWidget {
public:
    explicit SegmentedPicker(QWidget* parent = nullptr);

    // Rewrites the segments when the labels differ from the ones shown; returns whether it did.
    bool setLabels(const std::vector<std::string>& labels);
    std::vector<std::string> labels() const;
    int count() const;
    // -1 selects none.
    void setSelectedIndex(int index);
    int selectedIndex() const;
    // The segment's button, for the window's tests and its accessibility.
    QAbstractButton* segment(int index) const;

    std::function<void(int)> onSegmentClicked;

private:
    QHBoxLayout* layout_;
    std::vector<QAbstractButton*> buttons_;
};

} // namespace qv::ui
