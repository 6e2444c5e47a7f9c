/*
 * Parses the arguments of the console's "app" command and applies them to one phone application or
 * to those made so far. The targets are settled first; then the branch for the subcommand checks
 * its value, calls the targets and returns a line of text, beginning with "error:" on failure.
 * Without a name, the switches that have a stored option also change the defaults, so that later
 * applications start the same way.
 */
#include "tools/quorvi-sim/SimPhoneAppCommands.h"

#include <charconv>

namespace qv::sim {

namespace {

// Accepts text only when the whole of it is a decimal integer from min to max, both included.
// from_chars stops at the first character it cannot use, so "12x" leaves end short of the text and
// is rejected; empty text and values too large for a long are reported through ec.
std::optional<long> number(const std::string& text, long min, long max) {
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

// The match is exact, and nullopt means neither word, so callers must test the optional before
// they use the bool inside it.
std::optional<bool> onOff(const std::string& text) {
    if (text == "on") return true;
    if (text == "off") return false;
    return std::nullopt;
}

// Each figure comes from a call of its own, so a line printed while frames are being sent may mix
// slightly different moments.
std::string describe(const std::string& name, const SimPhoneApp& app) {
    return "\"" + name + "\": " + (app.isListening() ? "listening" : "closed") +
           " connections=" + std::to_string(app.openConnections()) +
           " frames=" + std::to_string(app.framesSent()) +
           " keyframes=" + std::to_string(app.keyframesSent()) +
           " statuses=" + std::to_string(app.statusesSent()) +
           " commands=" + std::to_string(app.commands().size()) + " status=" + app.camera().status().dump();
}

std::string run(SimPhoneApps& apps, const std::vector<std::string>& args) {
    if (args.empty())
        return "error: needs a subcommand (open, close, silent, reading, drop, restart, garbage, "
               "implausible, status)";
    const std::string& sub = args[0];
    // How many values stand between the subcommand and the optional NAME. With 1, "silent on" has
    // two arguments and "silent on NAME" three; with 0, "drop" has one and "drop NAME" two. An
    // unknown subcommand counts as 0 and is reported at the end.
    size_t valueCount = 0;
    if (sub == "silent" || sub == "reading" || sub == "restart" || sub == "garbage") valueCount = 1;
    if (args.size() < 1 + valueCount || args.size() > 2 + valueCount)
        return "error: wrong number of arguments";
    const std::string value = valueCount ? args[1] : std::string();
    // Only the longest accepted form carries a name: "restart 500" has two arguments where three
    // would be needed, so 500 is the value and the name stays empty.
    const std::string name = args.size() == 2 + valueCount ? args.back() : std::string();

    // The applications the command applies to.
    std::vector<std::pair<std::string, std::shared_ptr<SimPhoneApp>>> targets;
    if (!name.empty()) {
        // app() makes the application if the name is new. A phone can thus be set up before it
        // connects, and the name is not compared with the attached phones.
        targets.emplace_back(name, apps.app(name));
    } else {
        targets = apps.all();
    }
    const std::string who = name.empty() ? "every phone application" : "the application of \"" + name + "\"";

    if (sub == "open" || sub == "close") {
        const bool listening = sub == "open";
        if (name.empty()) apps.updateDefaults([&](SimPhoneApp::Options& o) { o.listening = listening; });
        for (auto& [n, app] : targets)
            app->setListening(listening);
        return who + (listening ? " listens" : " is closed");
    }
    if (sub == "silent" || sub == "reading") {
        auto flag = onOff(value);
        // Checked before anything changes, so a mistyped value leaves defaults and applications as
        // they were.
        if (!flag) return "error: " + sub + " needs on or off";
        if (name.empty()) {
            apps.updateDefaults([&](SimPhoneApp::Options& o) {
                if (sub == "silent")
                    o.silent = *flag;
                else
                    o.readsCommands = *flag;
            });
        }
        for (auto& [n, app] : targets) {
            if (sub == "silent")
                app->setSilent(*flag);
            else
                app->setReadingCommands(*flag);
        }
        return who + (sub == "silent" ? (*flag ? " is silent" : " sends again")
                                      : (*flag ? " reads commands" : " leaves commands unread"));
    }
    if (sub == "drop") {
        for (auto& [n, app] : targets)
            app->dropConnections();
        return "dropped the connections of " + who;
    }
    if (sub == "restart") {
        // At most 3600000 ms, which is one hour; 0 is allowed.
        auto ms = number(value, 0, 3600000);
        if (!ms) return "error: restart needs a number of milliseconds";
        for (auto& [n, app] : targets)
            app->restart(std::chrono::milliseconds(*ms));
        return "restarting " + who + " (closed for " + value + " ms)";
    }
    if (sub == "garbage") {
        auto count = number(value, 1, 1 << 20);
        if (!count) return "error: garbage needs a byte count";
        for (auto& [n, app] : targets)
            app->injectBytes(std::vector<uint8_t>(static_cast<size_t>(*count), 0xA5));
        return "sent " + value + " garbage bytes to " + who;
    }
    if (sub == "implausible") {
        // The last four bytes, 01 00 00 01, are the length in big-endian order: 0x01000001 =
        // 16777217, one more than 16 MiB.
        std::vector<uint8_t> header{0xC0, 0xDE, 0xCA, 0xFE, 0, 0, 0, 1, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x01};
        for (auto& [n, app] : targets)
            app->injectBytes(header);
        return "sent a header of length 16777217 to " + who;
    }
    if (sub == "status") {
        // Reached only without a name, since a named target has just been made if it did not
        // exist.
        if (targets.empty()) return "no phone application yet";
        std::string text;
        for (auto& [n, app] : targets)
            text += (text.empty() ? "" : "\n") + describe(n, *app);
        return text;
    }
    return "error: unknown subcommand \"" + sub + "\"";
}

} // namespace

// The handler's arguments start at the subcommand, without the word "app"; run() counts on that.
void SimPhoneAppCommands::install(SimConsole& console, SimPhoneApps& apps) {
    console.addCommand("app",
                       "app open|close|drop|implausible|status [NAME] | app silent|reading on|off [NAME] | "
                       "app restart MS [NAME] | app garbage N [NAME]",
                       [&apps](const std::vector<std::string>& args) { return run(apps, args); });
}

} // namespace qv::sim
