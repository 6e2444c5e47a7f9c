/*
 * Draws a row of checkable push buttons whose checked states are the only record of the selection.
 * Label changes rebuild the buttons, clicks and code both select through setSelectedIndex, and
 * selectedIndex finds the answer by scanning them.
 */
#include "app/ui/SegmentedPicker.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace qv::ui {

SegmentedPicker::SegmentedPicker(QWidget* parent) : QWidget(parent), layout_(new QHBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
}

bool SegmentedPicker::setLabels(const std::vector<std::string>& labels) {
    // Unchanged labels leave the existing buttons alone, so keyboard focus and selection survive
    // repeated calls.
    if (labels == this->labels()) return false;
    // Read before the deletion below, because the selection lives in the buttons.
    const int selected = selectedIndex();
    for (auto* button : buttons_) delete button;
    buttons_.clear();
    for (size_t i = 0; i < labels.size(); ++i) {
        auto* button = new QPushButton(QString::fromStdString(labels[i]), this);
        button->setCheckable(true);
        button->setFocusPolicy(Qt::StrongFocus);
        // The picker's own accessible name is copied in here, so set it before the labels.
        button->setAccessibleName(accessibleName().isEmpty() ? button->text() : accessibleName() + ": " + button->text());
        const char* position = labels.size() == 1 ? "only" : i == 0 ? "first" : i + 1 == labels.size() ? "last" : "middle";
        button->setProperty("segment", position);
        button->setObjectName(QStringLiteral("segment"));
        // (No button group: Tab would visit only one button of a group, as of radio buttons,
        // and every segment is to be reached by Tab. The picker keeps the one selection.)
        QObject::connect(button, &QPushButton::clicked, this, [this, index = int(i)] {
            // Qt has already toggled the button when clicked arrives, so the selection is restored
            // before the callback reads it.
            setSelectedIndex(index); // a click on the selected segment keeps it selected
            if (onSegmentClicked) onSegmentClicked(index);
        });
        layout_->addWidget(button);
        buttons_.push_back(button);
    }
    // Selection carries over by position, not text: with index 2 selected, shrinking to two labels
    // selects none.
    if (selected >= 0 && selected < count()) setSelectedIndex(selected);
    adjustSize();
    return true;
}

std::vector<std::string> SegmentedPicker::labels() const {
    std::vector<std::string> out;
    for (auto* button : buttons_) out.push_back(button->text().toStdString());
    return out;
}

int SegmentedPicker::count() const { return int(buttons_.size()); }

void SegmentedPicker::setSelectedIndex(int index) {
    // setChecked does not emit clicked, so onSegmentClicked stays silent; an index out of range
    // unchecks every segment.
    for (int i = 0; i < count(); ++i) buttons_[size_t(i)]->setChecked(i == index);
}

int SegmentedPicker::selectedIndex() const {
    for (int i = 0; i < count(); ++i)
        if (buttons_[size_t(i)]->isChecked()) return i;
    return -1;
}

QAbstractButton* SegmentedPicker::segment(int index) const {
    return index >= 0 && index < count() ? buttons_[size_t(index)] : nullptr;
}

} // namespace qv::ui
