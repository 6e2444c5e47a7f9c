// quorvi-codesign: signs bundles and checks their signatures, standing in for the system's
// `codesign` command (see CodesignOptions for the command line and CodesignCommand for what
// it prints and its exit status).

#include "tools/codesign/CodesignCommand.h"
#include "tools/codesign/CodesignOptions.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using qv::codesign::tool::CodesignCommand;
    using qv::codesign::tool::CodesignOptions;

    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = CodesignOptions::parse(args);
    if (!parsed) {
        std::cerr << "quorvi-codesign: " << parsed.error() << "\n" << CodesignOptions::usage();
        return CodesignCommand::kUsage;
    }
    const auto* options = std::get_if<CodesignOptions>(&*parsed);
    if (!options) { // CodesignOptions::ShowHelp
        std::cout << CodesignOptions::usage();
        return CodesignCommand::kSuccess;
    }
    CodesignCommand command(std::cout, std::cerr);
    return command.run(*options);
}
