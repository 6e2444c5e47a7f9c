// The menu-bar menu on real Qt widgets (offscreen platform): its lines for the phone and
// extension states, the Alt rule of the install item, Open at Login, the icon's pixels and
// the activation policy that follows the preview windows.
#include "app/ui/MenuBarManager.h"
#include "app/ui/StatusIcon.h"
#include "platform/log/MemorySink.h"
#include "tests/app/ui/QtTestApplication.h"

#include "tests/support/ChildProgram.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TempDir.h"
#include <gtest/gtest.h>

#include <QPainter>
#include <QTest>

#include <QAction>
#include <QPointer>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace qv::ui {
namespace {

namespace fs = std::filesystem;
using State = extinstall::ExtensionInstallerState;

// The menu as a person reads it: visible items in order, "---" for separators, "(off)"
// after disabled lines, "[x]" before checked items.
std::vector<std::string> visibleItems(QMenu* menu) {
    // The order of the tests matters: a hidden separator is dropped before it can yield "---", and
    // a separator is never given a text or an "(off)" mark.
    std::vector<std::string> out;
    for (QAction* a : menu->actions()) {
        if (!a->isVisible()) continue;
        if (a->isSeparator()) {
            out.push_back("---");
            continue;
        }
        // Qt takes a single "&" in an action's text as a mnemonic mark, so a literal one is stored
        // as "&&"; folding it back gives the text as drawn. An item both checked and disabled
        // would read "[x] Name (off)".
        std::string line = (a->isChecked() ? "[x] " : "") + a->text().replace("&&", "&").toStdString();
        if (!a->isEnabled()) line += " (off)";
        out.push_back(line);
    }
    return out;
}

// Gives each test a fresh menu whose files all go to a temporary folder. The tests drive the
// manager through its setters and through its own QActions, then read the result back from the
// menu.
class MenuBarManagerTest : public ::testing::Test {
protected:
    // The application object comes first because Qt widgets such as QMenu can't be made without
    // one. The icon's path is set before the menu is created, so the menu never starts without its
    // glyph.
    void SetUp() override {
        test::qtApplication();
        ASSERT_TRUE(temp_.ok());
        StatusIcon::setAssetPath(QString::fromStdString(qv::test::sourceFile("bundle/Resources/MenuBarIcon.svg")));
        menu_ = MenuBarManager::create(dir_ / "Quorvi.app/Contents/MacOS/QuorviMac", false);
    }
    // The menu goes first, while the folder and the environment variable it was created under are
    // still in place; the members are destroyed only after this returns.
    void TearDown() override {
        menu_.reset();
        ::chmod(dir_.c_str(), 0700); // a test may have locked it; the folder goes with temp_
    }

    // Declared first because dir_ and config_ are initialised from it. Members are destroyed in
    // reverse order, so the environment is restored before the folder goes.
    qv::test::TempDir temp_{"quorvi-menubar"};
    const fs::path dir_ = temp_.path();
    // Open at Login writes below this folder (config/autostart), so the tests leave the real login
    // entries of whoever runs them alone.
    qv::test::EnvScope config_{"XDG_CONFIG_HOME", (temp_ / "config").string()};
    std::shared_ptr<MenuBarManager> menu_;
};

// One menu runs through all the cases in turn, so each update must also undo the one before:
// "Disconnect All" from the fourth case has to be gone in the fifth, where nothing streams.
TEST_F(MenuBarManagerTest, PhoneLinesAndActionsFollowThePhones) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool connected;
        // Given only with two or more phones, where "Flip Camera" names the phone it acts on. With
        // one phone or none the title stays plain.
        std::optional<std::string> selected;
        std::vector<std::string> expected; // from the status line to "Keep Preview on Top"
    };
    // Two inputs shape the lines independently. The connected flag adds the disconnect item and
    // enables Flip Camera and the lock, while the number of phone lines chooses the plural titles:
    // two phones with only one streaming already read "Disconnect All" and "Show Previews…".
    const std::vector<Case> cases = {
        {"no phone", {}, false, std::nullopt,
         {"🔌 Waiting for iPhone… (off)", "---", "Show Preview…", "Flip Camera (off)", "AE/AF Lock (off)",
          "Keep Preview on Top"}},
        {"one phone waiting for its app", {"⏳ Desk iPhone — open Quorvi on the iPhone"}, false, std::nullopt,
         {"⏳ Desk iPhone — open Quorvi on the iPhone (off)", "---", "Show Preview…", "Flip Camera (off)",
          "AE/AF Lock (off)", "Keep Preview on Top"}},
        {"one phone streaming", {"📱 Desk iPhone — 1280×720 @ 30fps"}, true, std::nullopt,
         {"📱 Desk iPhone — 1280×720 @ 30fps (off)", "Disconnect", "---", "Show Preview…", "Flip Camera",
          "AE/AF Lock", "Keep Preview on Top"}},
        {"two phones, one streaming",
         {"📱 Desk iPhone — 1280×720 @ 30fps", "⏳ Studio iPhone — open Quorvi on the iPhone"}, true,
         std::string("Desk iPhone"),
         {"📱 Desk iPhone — 1280×720 @ 30fps (off)", "⏳ Studio iPhone — open Quorvi on the iPhone (off)",
          "Disconnect All", "---", "Show Previews…", "Flip Camera (Desk iPhone)", "AE/AF Lock",
          "Keep Preview on Top"}},
        {"three phones, none streaming",
         {"⏳ A — open Quorvi on the iPhone", "⏳ B — open Quorvi on the iPhone", "⏳ C — open Quorvi on the iPhone"},
         false, std::string("B"),
         {"⏳ A — open Quorvi on the iPhone (off)", "⏳ B — open Quorvi on the iPhone (off)",
          "⏳ C — open Quorvi on the iPhone (off)", "---", "Show Previews…", "Flip Camera (B) (off)",
          "AE/AF Lock (off)", "Keep Preview on Top"}},
    };
    for (const auto& c : cases) {
        menu_->update(c.lines, c.connected, c.selected);
        auto items = visibleItems(menu_->menu());
        // Stops the test before the iterator arithmetic below can run past the end. The first case
        // expects 6 lines, so the menu must hold at least 8: the title, its separator and those 6.
        ASSERT_GE(items.size(), 2u + c.expected.size()) << c.name;
        EXPECT_EQ(items[0], "Quorvi (off)") << c.name;
        EXPECT_EQ(items[1], "---") << c.name;
        std::vector<std::string> middle(items.begin() + 2, items.begin() + 2 + long(c.expected.size()));
        EXPECT_EQ(middle, c.expected) << c.name;
        // Looked up from the end, since the number of lines in between changes with the case.
        EXPECT_EQ(items.back(), "Quit") << c.name;
        EXPECT_EQ(menu_->isConnected(), c.connected) << c.name;
        // The status line itself carries the first phone, so three phones give two extra items.
        // The empty case is kept apart because size() is unsigned and 0 - 1 would wrap to a huge
        // number.
        EXPECT_EQ(menu_->extraPhoneItems().size(), c.lines.empty() ? 0 : qsizetype(c.lines.size() - 1)) << c.name;
    }
}

TEST_F(MenuBarManagerTest, ExtraLinesAreRebuiltWhenThePhoneCountChanges) {
    menu_->update({"a", "b", "c"}, false, std::string("a"));
    EXPECT_EQ(menu_->extraPhoneItems().size(), 2);
    // actions() counts hidden items too, so the drop by two further down shows that the extra
    // lines leave the menu instead of merely being hidden.
    const auto before = menu_->menu()->actions().size();
    menu_->update({"a"}, false, std::nullopt);
    EXPECT_EQ(menu_->extraPhoneItems().size(), 0);
    EXPECT_EQ(menu_->menu()->actions().size(), before - 2);
    menu_->update({"a", "b"}, false, std::string("a"));
    // A QPointer turns null when its object is destroyed, which makes the rebuild visible from
    // outside. No event loop runs between the two updates, so the old item has to be deleted
    // within update() itself; a deferred delete would still leave it alive here.
    QPointer<QAction> second = menu_->extraPhoneItems().front();
    menu_->update({"a", "b", "c"}, false, std::string("a"));
    EXPECT_TRUE(second.isNull()) << "going from two phones to three rebuilds every extra line";
    // An assertion, since the next lines index the second element.
    ASSERT_EQ(menu_->extraPhoneItems().size(), 2);
    EXPECT_EQ(menu_->extraPhoneItems()[1]->text(), "c");
    // Right below the status line, in order.
    auto actions = menu_->menu()->actions();
    auto at = actions.indexOf(menu_->items().statusLine);
    EXPECT_EQ(actions[at + 1], menu_->extraPhoneItems()[0]);
    EXPECT_EQ(actions[at + 2], menu_->extraPhoneItems()[1]);
}

// The menu passes through every state in turn, and each section is compared whole. An item left
// over from an earlier state therefore fails the case: "Open Login Items & Extensions…" may show
// for the approval state and must be gone in the next one.
TEST_F(MenuBarManagerTest, ExtensionStatesShowTheirItems) {
    struct Case {
        State state;
        std::vector<std::string> expected; // from the extension line to the last separator
    };
    const std::vector<Case> cases = {
        {State::unknown(), {"Camera extension: checking… (off)", "Virtual camera: ready (off)"}},
        {State::activating(), {"Camera extension: installing… (off)", "Virtual camera: ready (off)"}},
        {State::needsApproval(),
         {"⚠️ Approve in Login Items & Extensions → Camera Extensions (off)", "Virtual camera: ready (off)",
          "Install Camera Extension…", "Open Login Items & Extensions…"}},
        {State::needsApplications(),
         {"Camera extension: move Quorvi to Applications (off)", "Virtual camera: ready (off)",
          "Move to Applications…"}},
        {State::installed(), {"✅ Camera extension installed (off)", "Virtual camera: ready (off)"}},
        {State::needsReboot(), {"Camera extension: restart Mac to finish (off)", "Virtual camera: ready (off)"}},
        {State::failed("activation timed out"),
         {"❌ Camera extension: activation timed out (off)", "Virtual camera: ready (off)",
          "Reinstall Camera Extension…"}},
    };
    // Set once, before the loop: the virtual camera's line doesn't depend on the extension's state
    // and has to survive each change of it.
    menu_->setSinkLine("Virtual camera: ready");
    for (const auto& c : cases) {
        menu_->setExtensionState(c.state);
        auto items = visibleItems(menu_->menu());
        // The section is located by its first line, whose text differs from state to state, so the
        // lines above it can change without touching this test.
        auto first = std::find(items.begin(), items.end(), c.expected.front());
        // Without this stop a missing line would leave first at the end of the list, and the range
        // built next would run backwards.
        ASSERT_NE(first, items.end()) << c.state.name();
        std::vector<std::string> section(first, items.end() - 2); // up to the separator and "Quit"
        EXPECT_EQ(section, c.expected) << c.state.name();
    }
}

// With the extension installed the reinstall item is normally hidden. The test follows it through
// opening the menu, pressing and releasing Alt, and closing the menu with Alt still down.
TEST_F(MenuBarManagerTest, ReinstallShowsOnlyWhileAltIsHeldWithTheMenuOpen) {
    menu_->setExtensionState(State::installed());
    QAction* install = menu_->items().installItem;
    EXPECT_FALSE(install->isVisible());

    // popup() returns at once, unlike exec(), so the test can go on while the menu is open. The
    // manager must already be watching the key by then.
    menu_->menu()->popup(QPoint(10, 10));
    ASSERT_TRUE(menu_->watchingOptionKey());
    EXPECT_FALSE(install->isVisible());

    // sendEvent() delivers synchronously and doesn't take ownership, so the result can be checked
    // on the next line and the same event object can be sent again further down.
    QKeyEvent altDown(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
    QCoreApplication::sendEvent(menu_->menu(), &altDown);
    EXPECT_TRUE(install->isVisible());
    EXPECT_TRUE(menu_->menu()->isVisible()) << "Alt leaves the menu open";
    EXPECT_EQ(install->text(), "Reinstall Camera Extension…");

    // The release event still carries the Alt modifier, so the item has to hide because of the
    // release itself; going by the modifiers alone would leave it showing.
    QKeyEvent altUp(QEvent::KeyRelease, Qt::Key_Alt, Qt::AltModifier);
    QCoreApplication::sendEvent(menu_->menu(), &altUp);
    EXPECT_FALSE(install->isVisible());

    QCoreApplication::sendEvent(menu_->menu(), &altDown);
    EXPECT_TRUE(install->isVisible());
    // Closed with no release sent. The manager must forget the key here, or the item would already
    // be showing the next time the menu opens.
    menu_->menu()->hide();
    EXPECT_FALSE(menu_->watchingOptionKey());
    EXPECT_FALSE(install->isVisible()) << "closing the menu drops the held key";
    // Alt with the menu closed changes nothing.
    QCoreApplication::sendEvent(menu_->menu(), &altDown);
    EXPECT_FALSE(install->isVisible());
}

TEST_F(MenuBarManagerTest, InstallActionLogsTheStateAndCallsTheDelegate) {
    // Created before the items are triggered, so that it's there to catch their log lines.
    log::MemorySink sink;
    int installs = 0, moves = 0;
    // The callbacks hold references to locals of this test, while menu_ lives on until TearDown,
    // so nothing may trigger these items after the body ends.
    menu_->onInstallExtension = [&] { ++installs; };
    menu_->onMoveToApplications = [&] { ++moves; };
    menu_->setExtensionState(State::failed("boom"));
    menu_->items().installItem->trigger();
    // The move item isn't among the lines shown for a failed state. Triggering it from code
    // reaches its handler all the same, so this checks the wiring and not the visibility.
    menu_->items().moveItem->trigger();
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(moves, 1);
    // The state is logged with its reason in quotes, as failed("boom"), so the log tells one
    // failure from another.
    EXPECT_EQ(sink.count("QuorviMac: menu → Install/Reinstall Camera Extension (state=failed(\"boom\"))"), 1);
    EXPECT_EQ(sink.count("QuorviMac: menu → Move to Applications"), 1);
}

// Checks the file on disk, the item's tick and the log line together after each toggle, since the
// three must agree.
TEST_F(MenuBarManagerTest, OpenAtLoginTogglesTheAutostartEntry) {
    log::MemorySink sink;
    const fs::path entry = dir_ / "config/autostart/com.lantrel.QuorviMac.desktop";
    QAction* item = menu_->items().openAtLoginItem;
    EXPECT_FALSE(item->isChecked());

    item->trigger();
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(item->isChecked());
    EXPECT_EQ(sink.count("QuorviMac: Open at Login status now 1"), 1);

    item->trigger();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(item->isChecked());
    EXPECT_EQ(sink.count("QuorviMac: Open at Login status now 0"), 1);

    // An entry another program disabled counts as off, and choosing the item enables it.
    fs::create_directories(entry.parent_path());
    // The temporary stream is closed at the end of this statement, so the entry is fully on disk
    // before the menu reads it.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n";
    // Opening the menu is when the entry is looked at again. The file exists now, so a check for
    // mere existence would tick the item; the Hidden key has to be read. The close call pairs with
    // the open one and ends the watch for Alt.
    menu_->menuWillOpen();
    menu_->menuDidClose();
    EXPECT_FALSE(item->isChecked());
    item->trigger();
    EXPECT_TRUE(item->isChecked());
}

// The autostart folder is made read-only, so writing the entry fails. The failure must reach the
// log, and the tick must follow the disk instead of the click.
TEST_F(MenuBarManagerTest, OpenAtLoginFailureIsLoggedAndTheItemShowsTheRealState) {
    // Root isn't bound by the permission bits, so the write would succeed and there would be no
    // failure to look at.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    log::MemorySink sink;
    fs::create_directories(dir_ / "config/autostart");
    ::chmod((dir_ / "config/autostart").c_str(), 0500);
    // The folder has to exist before it's locked, so that the write of the entry is what fails.
    // Its mode is put back before the checks, which lets the temporary folder be emptied whatever
    // they find.
    menu_->items().openAtLoginItem->trigger();
    ::chmod((dir_ / "config/autostart").c_str(), 0700);
    // A checkable QAction flips its own tick when triggered, so the manager has to set it back
    // after the failure.
    EXPECT_FALSE(menu_->items().openAtLoginItem->isChecked());
    // Matched by part of the line, because what follows "cannot write" depends on the path and the
    // system's error. The closing status line is logged as well, with the real state 0.
    EXPECT_EQ(sink.countContaining("QuorviMac: Open at Login toggle failed (status=0): cannot write"), 1);
    EXPECT_EQ(sink.count("QuorviMac: Open at Login status now 0"), 1);
}

TEST_F(MenuBarManagerTest, LockAndKeepOnTopItemsShowTheirState) {
    menu_->setLockState(true);
    EXPECT_EQ(menu_->items().lockItem->text(), "AE/AF Lock ✓");
    // One mark of the lock: the "✓" of its title, no check box beside it.
    EXPECT_FALSE(menu_->items().lockItem->isCheckable());
    menu_->setLockState(false);
    EXPECT_EQ(menu_->items().lockItem->text(), "AE/AF Lock");
    menu_->setAlwaysOnTop(true);
    EXPECT_TRUE(menu_->items().alwaysOnTopItem->isChecked());
    EXPECT_EQ(menu_->items().previewItem->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_P));
    EXPECT_EQ(menu_->items().quitItem->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

TEST(StatusIconTest, DotIsGreenWhenConnectedAndRedOtherwiseOnAHalo) {
    test::qtApplication();
    StatusIcon::setAssetPath(QString::fromStdString(qv::test::sourceFile("bundle/Resources/MenuBarIcon.svg")));
    // Both ratios are needed because positions are given in points and pixels are read in device
    // pixels: the 18 × 16 icon is 36 × 32 pixels at 2.0.
    for (qreal dpr : {1.0, 2.0}) {
        for (bool connected : {false, true}) {
            QImage image = StatusIcon::render(connected, Qt::black, dpr);
            EXPECT_EQ(image.size(), QSize(qRound(18 * dpr), qRound(16 * dpr)));
            const QPointF c = StatusIcon::dotCentre() * dpr;
            QColor centre = image.pixelColor(int(c.x()), int(c.y()));
            // An exact match is possible at the centre, away from the disc's smoothed edge.
            EXPECT_EQ(centre, StatusIcon::dotColor(connected)) << "dpr " << dpr;
            // The halo's dark rim just above the coloured disc, clear of the glyph.
            QColor rim = image.pixelColor(int(c.x()), int((StatusIcon::kHeight - StatusIcon::kDotSize - 0.4) * dpr));
            EXPECT_GT(rim.alpha(), 60) << "dpr " << dpr;
            // The three channels together stay under 120, an average below 40 each, so the rim
            // counts as dark without being tied to one exact colour.
            EXPECT_LT(rim.red() + rim.green() + rim.blue(), 120) << "dpr " << dpr;
        }
    }
    EXPECT_NE(StatusIcon::dotColor(true), StatusIcon::dotColor(false));
}

TEST(StatusIconTest, GlyphTakesTheLabelColour) {
    test::qtApplication();
    StatusIcon::setAssetPath(QString::fromStdString(qv::test::sourceFile("bundle/Resources/MenuBarIcon.svg")));
    // The blue label is neither black nor white, so a glyph that merely switched between a light
    // and a dark version would fail.
    for (QColor label : {QColor(Qt::black), QColor(Qt::white), QColor(20, 120, 220)}) {
        QImage image = StatusIcon::render(false, label, 2.0);
        // The phone's left side and its top: opaque, in the label colour.
        for (QPointF at : {QPointF(4.2, 8), QPointF(8, 1.4)}) {
            // Points become pixels at ratio 2: (4.2, 8) is pixel (8, 16), and (8, 1.4) is pixel
            // (16, 3).
            QColor pixel = image.pixelColor(qRound(at.x() * 2), qRound(at.y() * 2));
            EXPECT_EQ(pixel.alpha(), 255) << at.x() << "," << at.y();
            // QColor::rgb() reports full opacity whatever the colour's alpha, hence the separate
            // check of alpha above.
            EXPECT_EQ(pixel.rgb(), label.rgb()) << at.x() << "," << at.y();
        }
        // The screen inside the outline stays clear.
        EXPECT_EQ(image.pixelColor(16, 16).alpha(), 0);
    }
    // No asset and no theme icon: the dot alone.
    StatusIcon::setAssetPath("/nonexistent/MenuBarIcon.svg");
    QImage bare = StatusIcon::render(true, Qt::black, 1.0);
    // Pixel (4, 8) lies on the phone's left side at ratio 1.0. It's expected to be empty only
    // where the desktop theme has no "phone" icon to stand in for the asset.
    EXPECT_EQ(bare.pixelColor(4, 8).alpha(), QIcon::fromTheme("phone").isNull() ? 0 : bare.pixelColor(4, 8).alpha());
    // The path is static and outlives the test, so it's cleared for whichever test runs next.
    StatusIcon::setAssetPath({});
}

// The glyph's contrast with its panel: the panel's grey against the glyph's, in 0..255.
int glyphContrast(const QImage& icon, const QColor& panel) {
    // The icon is partly transparent, so it's painted over a plain fill of the panel's colour
    // first and measured as it would be seen there.
    QImage onPanel(icon.size(), QImage::Format_ARGB32_Premultiplied);
    onPanel.fill(panel);
    // The temporary painter ends with this statement, so the pixels can be read straight after.
    QPainter(&onPanel).drawImage(0, 0, icon);
    // The phone's left side (the glyph, away from the dot).
    const int glyph = qGray(onPanel.pixel(qRound(4.2 * icon.devicePixelRatio()), qRound(8 * icon.devicePixelRatio())));
    // On a panel of grey 32 a white glyph gives 223 and a black one only 32.
    return std::abs(glyph - qGray(panel.rgb()));
}

struct PanelCase {
    // Becomes the test's suffix through the generator below, so it must be unique and made of
    // letters, digits or underscores.
    const char* name;
    QColor panel;
    QColor themeText; // the application theme's text colour, which the glyph must not follow
};

class GlyphTintTest : public ::testing::TestWithParam<PanelCase> {};

TEST_P(GlyphTintTest, TheGlyphIsTintedForItsPanelWhateverTheTheme) {
    test::qtApplication();
    StatusIcon::setAssetPath(QString::fromStdString(qv::test::sourceFile("bundle/Resources/MenuBarIcon.svg")));
    const auto& p = GetParam();
    const QColor tint = StatusIcon::glyphColorFor(p.panel);
    // The rejected choice: a dark colour if the tint came out light, a light one if it came out
    // dark. The tint must beat it on the same panel.
    const QColor other = tint.lightness() > 128 ? QColor(28, 28, 30) : QColor(242, 242, 247);
    const int chosen = glyphContrast(StatusIcon::render(StatusIcon::Dot::streaming, tint, 1.0), p.panel);
    // Half of the full range. The mid-blue panel has a grey of 83, so a dark glyph could differ
    // from it by at most 83, and only a light one can pass.
    EXPECT_GE(chosen, 128) << p.name;
    EXPECT_GT(chosen, glyphContrast(StatusIcon::render(StatusIcon::Dot::streaming, other, 1.0), p.panel)) << p.name;
    // With the panel unknown, the theme's colour edged with its opposite still shows: the
    // edge, one pixel outside the phone's left side, contrasts with the panel.
    const QImage edged = StatusIcon::render(StatusIcon::Dot::streaming, p.themeText, 1.0,
                                            StatusIcon::glyphColorFor(p.themeText));
    QImage onPanel(edged.size(), QImage::Format_ARGB32_Premultiplied);
    onPanel.fill(p.panel);
    QPainter(&onPanel).drawImage(0, 0, edged);
    // Row 8 is scanned from outside the outline into the phone's left side, and the strongest
    // contrast counts, whether the edge or the glyph gives it. For the dark panel under a light
    // theme the glyph differs by only 12 (20 against 32), so the edge has to carry it.
    int best = 0;
    for (int x = 1; x < 8; ++x) best = std::max(best, std::abs(qGray(onPanel.pixel(x, 8)) - qGray(p.panel.rgb())));
    EXPECT_GE(best, 128) << p.name;
    StatusIcon::setAssetPath({});
}

// Each panel is paired with a matching and an opposite theme, which shows that the tint follows
// the panel alone. The blue one covers a panel that is neither near black nor near white.
INSTANTIATE_TEST_SUITE_P(
    Panels, GlyphTintTest,
    ::testing::Values(PanelCase{"DarkPanelLightTheme", QColor(32, 32, 32), QColor(20, 20, 20)},
                      PanelCase{"DarkPanelDarkTheme", QColor(32, 32, 32), QColor(235, 235, 235)},
                      PanelCase{"LightPanelLightTheme", QColor(232, 232, 232), QColor(20, 20, 20)},
                      PanelCase{"LightPanelDarkTheme", QColor(232, 232, 232), QColor(235, 235, 235)},
                      PanelCase{"MidBluePanel", QColor(40, 90, 160), QColor(20, 20, 20)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusIconTest, ThePanelIsReadFromTheCornersAroundTheIcon) {
    test::qtApplication();
    QImage around(32, 32, QImage::Format_RGB32);
    around.fill(QColor(32, 32, 32));
    // The icon in the middle, and one corner dirtied (a neighbour's edge).
    QPainter(&around).fillRect(8, 8, 16, 16, Qt::white);
    // The result must equal the panel's grey exactly, so the odd corner has to be outvoted;
    // averaging it in would tint the answer red.
    around.setPixelColor(1, 1, Qt::red);
    EXPECT_EQ(StatusIcon::panelColorAround(around), QColor(32, 32, 32));
    // With no image there is no colour to read, and the invalid QColor lets a caller tell that
    // from a real panel colour.
    EXPECT_FALSE(StatusIcon::panelColorAround(QImage()).isValid());
}

TEST(StatusIconTest, TheTrayIconCarriesEveryPanelSizeAndTheDotSaysWhetherTheCameraIsUp) {
    test::qtApplication();
    const QIcon icon = StatusIcon::icon(StatusIcon::Dot::streaming, Qt::black, 1.0);
    const auto sizes = icon.availableSizes();
    // Each tray size must be present in the icon itself, so that a panel asking for one gets a
    // picture drawn at that size instead of a scaled one.
    for (int size : StatusIcon::kTraySizes) EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
    EXPECT_NE(StatusIcon::dotColor(StatusIcon::Dot::cameraUnavailable), StatusIcon::dotColor(StatusIcon::Dot::streaming));
    EXPECT_NE(StatusIcon::dotColor(StatusIcon::Dot::cameraUnavailable), StatusIcon::dotColor(StatusIcon::Dot::noPhone));
    const QImage square = StatusIcon::renderSquare(StatusIcon::Dot::cameraUnavailable, Qt::black, 48);
    EXPECT_EQ(square.size(), QSize(48, 48));
}

TEST_F(MenuBarManagerTest, TheKeysTheMenuShowsWorkWhileItIsOpen) {
    int shown = 0, quits = 0;
    menu_->onShowPreview = [&] { ++shown; };
    menu_->onQuit = [&] { ++quits; };
    struct Press {
        Qt::Key key;
        // Running totals, not per key: after Ctrl+Q the preview count is still 1 from the Ctrl+P
        // before it, which also shows that the second key didn't fire the first action again.
        int shown, quits; // the counts after it
    };
    for (const Press& press : {Press{Qt::Key_P, 1, 0}, Press{Qt::Key_Q, 1, 1}}) {
        // Opened anew for each key, because a shortcut closes the menu.
        menu_->menu()->popup(QPoint(100, 100));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu_->menu()));
        QTest::keyClick(menu_->menu(), press.key, Qt::ControlModifier);
        // The callback may run only after a turn of the event loop, so the counts are waited for,
        // up to two seconds.
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown == press.shown && quits == press.quits; }, 2000));
        EXPECT_FALSE(menu_->menu()->isVisible());
    }
}

TEST(ActivationPolicyTest, RegularWithMainMenuWhileAPreviewIsVisible) {
    test::qtApplication();
    auto menuBar = MenuBarManager::create("/nonexistent", false);
    // The policy is static and may carry over from an earlier test, so it's brought to a known
    // start first.
    MenuBarManager::updateActivationPolicy(false);
    EXPECT_EQ(MenuBarManager::activationPolicy(), MenuBarManager::ActivationPolicy::accessory);

    QWidget other;
    other.show();
    MenuBarManager::updateActivationPolicy(true);
    EXPECT_EQ(MenuBarManager::activationPolicy(), MenuBarManager::ActivationPolicy::accessory)
        << "only preview windows count";

    QWidget preview;
    // The object name is what marks a window as a preview, so it has to be set before the policy
    // is worked out.
    preview.setObjectName(MenuBarManager::kPreviewWindowName);
    preview.resize(760, 370);
    preview.show();
    MenuBarManager::updateActivationPolicy(true);
    EXPECT_EQ(MenuBarManager::activationPolicy(), MenuBarManager::ActivationPolicy::regular);
    // The main menu is put into the preview window as a child menu bar; it must be there before
    // its actions are read.
    auto* bar = preview.findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    std::vector<std::string> titles;
    for (QAction* a : bar->actions()) titles.push_back(a->text().toStdString());
    // No tray in this test: the status menu rides along.
    EXPECT_EQ(titles, (std::vector<std::string>{"Quorvi", "Window", "Status"}));
    // Writes a menu as lines, with "---" for a separator and the shortcut after the title, as in
    // "Minimize Ctrl+M".
    auto menuTitles = [](QMenu* m) {
        std::vector<std::string> out;
        for (QAction* a : m->actions())
            out.push_back(a->isSeparator() ? "---"
                                           : a->text().toStdString() +
                                                 (a->shortcut().isEmpty() ? "" : " " + a->shortcut().toString().toStdString()));
        return out;
    };
    EXPECT_EQ(menuTitles(bar->actions()[0]->menu()),
              (std::vector<std::string>{"About Quorvi", "---", "Hide Quorvi Ctrl+H", "---", "Quit Quorvi Ctrl+Q"}));
    EXPECT_EQ(menuTitles(bar->actions()[1]->menu()),
              (std::vector<std::string>{"Close Window Ctrl+W", "Minimize Ctrl+M", "---", "Bring All to Front"}));

    // Hiding the last preview returns to tray-only by itself (the window's own hide).
    preview.hide();
    // The policy isn't updated by hand here, so the change has to come from the window's hide
    // event. The second round runs whatever the first one queued.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(MenuBarManager::activationPolicy(), MenuBarManager::ActivationPolicy::accessory);

    // A second showing reuses the menu bar.
    preview.show();
    // Again without an explicit update: showing the window is enough to bring the regular policy
    // back.
    QCoreApplication::processEvents();
    EXPECT_EQ(MenuBarManager::activationPolicy(), MenuBarManager::ActivationPolicy::regular);
    EXPECT_EQ(preview.findChildren<QMenuBar*>().size(), 1);
}

TEST(ActivationPolicyTest, QuitInTheMainMenuGoesThroughTheDelegate) {
    test::qtApplication();
    auto menuBar = MenuBarManager::create("/nonexistent", false);
    int quits = 0;
    menuBar->onQuit = [&] { ++quits; };
    // A static call with no manager passed in, yet the menu it builds has to reach the onQuit of
    // the one created above.
    MenuBarManager::installMainMenu();
    QMenu* quorvi = MenuBarManager::mainMenus().front();
    // Quit is the last entry of the first main menu. Together with the tray menu's own Quit the
    // one callback runs twice.
    quorvi->actions().back()->trigger();
    menuBar->items().quitItem->trigger();
    EXPECT_EQ(quits, 2);
}

} // namespace
} // namespace qv::ui
