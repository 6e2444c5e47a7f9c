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
    std::string error;
    bool help = false;
    auto options = CodesignOptions::parse(args, error, help);
    if (help) {
        std::cout << CodesignOptions::usage();
        return CodesignCommand::kSuccess;
    }
    if (!options) {
        std::cerr << "quorvi-codesign: " << error << "\n" << CodesignOptions::usage();
        return CodesignCommand::kUsage;
    }
    CodesignCommand command(std::cout, std::cerr);
    return command.run(*options);
}
