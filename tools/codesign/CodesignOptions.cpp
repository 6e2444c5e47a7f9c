/*
 * Turns the argument list into a CodesignOptions, a help request or a usage error. parse walks the
 * arguments once, storing values and noting which operations were named, and settles the mode
 * after the loop, because what -v means depends on whether another operation appears anywhere on
 * the line. Checks that involve several options come last, so the order of options does not matter
 * to them.
 */
#include "tools/codesign/CodesignOptions.h"

#include <charconv>

namespace qv::codesign::tool {

const char* CodesignOptions::usage() {
    return "Usage: quorvi-codesign -s identity-file [-i identifier] [-f] [--deep] [-v] bundle ...\n"
           "       quorvi-codesign -v [--strict] [--deep] [-R requirement] [-v] bundle ...\n"
           "       quorvi-codesign -d [-v] bundle ...\n"
           "       quorvi-codesign --make-dev-identity dir --team teamid\n";
}

sys::Result<CodesignOptions::Command> CodesignOptions::parse(const std::vector<std::string>& args) {
    auto fail = [](std::string why) -> sys::Result<Command> { return sys::Failure(std::move(why)); };
    CodesignOptions o;
    bool sign = false, verify = false, display = false, makeDev = false;
    int vCount = 0, verboseExtra = 0;
    bool optionsDone = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the value from "--name=value" or else from the following argument, stepping i past
        // it so that the loop does not read it again. The following argument is taken whatever it
        // looks like, so "-s -f" makes "-f" the identity file. arg still refers to the option
        // itself after the step, which the error messages rely on.
        auto value = [&](const std::string& name) -> std::optional<std::string> {
            const std::string prefix = name + "=";
            if (arg.rfind(prefix, 0) == 0 && name.size() > 2) return arg.substr(prefix.size());
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        auto is = [&](const char* longName) {
            return arg == longName || arg.rfind(std::string(longName) + "=", 0) == 0;
        };

        // An empty argument and a lone "-" count as bundles, so the branches below can read arg[1]
        // without a length check. Bundles and options may be mixed in any order until "--".
        if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
            o.bundles.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
        } else if (arg == "-h" || arg == "--help") {
            // Returns at once: later arguments are not looked at, but an error in an earlier one
            // has already won.
            return Command(ShowHelp{});
        } else if (arg == "-s" || is("--sign")) {
            auto v = value(arg == "-s" ? "-s" : "--sign");
            if (!v) return fail("option " + arg + " needs an identity file");
            sign = true;
            o.identityFile = *v;
        } else if (arg == "-i" || is("--identifier")) {
            auto v = value(arg == "-i" ? "-i" : "--identifier");
            if (!v) return fail("option " + arg + " needs an identifier");
            o.identifier = *v;
        } else if (arg == "-R" || is("--test-requirement")) {
            auto v = value(arg == "-R" ? "-R" : "--test-requirement");
            if (!v) return fail("option " + arg + " needs a requirement");
            o.requirement = *v;
        } else if (arg == "--verify") {
            verify = true;
        } else if (arg == "--display") {
            display = true;
        } else if (arg == "--force") {
            o.force = true;
        } else if (arg == "--deep") {
            o.deep = true;
        } else if (is("--strict") || arg == "--all-architectures" || arg == "--no-strict") {
            // Validation is always strict; a bundle holds one architecture.
        } else if (is("--verbose")) {
            if (arg == "--verbose") {
                ++verboseExtra;
            } else {
                const std::string level = arg.substr(std::string("--verbose=").size());
                int n = 0;
                auto [end, ec] = std::from_chars(level.data(), level.data() + level.size(), n);
                // The whole text must be a number: "2x" stops early, an empty level does not
                // parse, and "-1" parses but is refused as negative.
                if (ec != std::errc() || end != level.data() + level.size() || n < 0)
                    return fail("bad verbosity: " + level);
                verboseExtra += n;
            }
        } else if (arg == "--make-dev-identity") {
            auto v = value("--make-dev-identity");
            if (!v) return fail("option --make-dev-identity needs a folder");
            makeDev = true;
            o.devIdentityDir = *v;
        } else if (is("--team")) {
            auto v = value("--team");
            if (!v) return fail("option --team needs a team identifier");
            o.team = *v;
        } else if (arg[1] != '-') {
            // Grouped short flags without values.
            for (size_t k = 1; k < arg.size(); ++k) {
                // Each letter acts by itself, so "-fv" forces and counts one v. Flags that take a
                // value cannot be grouped: "-vs" fails on the s.
                switch (arg[k]) {
                case 'v':
                    ++vCount;
                    break;
                case 'd':
                    display = true;
                    break;
                case 'f':
                    o.force = true;
                    break;
                default:
                    return fail("unknown option -" + std::string(1, arg[k]));
                }
            }
        } else {
            return fail("unknown option " + arg);
        }
    }

    // Each operation counts once however often it is repeated. Short -v is left out, since beside
    // another operation it means verbosity.
    const int modes = int(sign) + int(display) + int(makeDev) + int(verify);
    if (modes > 1) return fail("choose one of --sign, --verify, --display and --make-dev-identity");
    if (sign || display || verify) {
        o.mode = sign ? Mode::sign : display ? Mode::display : Mode::verify;
        // With a named operation every -v is verbosity: "-s id -vv app" signs at level 2.
        o.verbosity = vCount + verboseExtra;
    } else if (makeDev) {
        o.mode = Mode::makeDevIdentity;
        o.verbosity = vCount + verboseExtra;
    } else if (vCount > 0) {
        o.mode = Mode::verify;
        // The first -v was spent on choosing verify, so "-vvv" gives verbosity 2. A bare --verbose
        // does not choose an operation and ends in the error below.
        o.verbosity = vCount - 1 + verboseExtra;
    } else {
        return fail("no operation given");
    }

    if (o.mode == Mode::makeDevIdentity) {
        if (o.team.empty()) return fail("--make-dev-identity needs --team");
        if (!o.bundles.empty()) return fail("--make-dev-identity takes no bundle");
    } else if (o.bundles.empty()) {
        return fail("no bundle given");
    }
    if (o.requirement && o.mode != Mode::verify) return fail("-R goes with --verify");
    return Command(std::move(o));
}

} // namespace qv::codesign::tool
