#pragma once

#include "tools/codesign/CodesignOptions.h"

#include <ostream>

namespace qv::codesign::tool {

// Runs one quorvi-codesign invocation. Messages go to `err` as /usr/bin/codesign writes
// them ("<bundle>: valid on disk", "<bundle>: satisfies its Designated Requirement",
// "<bundle>: <failure>" followed by detail lines); --make-dev-identity reports on `out`.
//
// Exit status: 0 success; 1 a bundle failed (unsigned, invalid, cannot be signed); 2 bad
// arguments (including a requirement that does not compile); 3 a valid bundle does not
// satisfy its designated requirement or the tested one (-R).
class CodesignCommand {
public:
    static constexpr int kSuccess = 0;
    static constexpr int kFailure = 1;
    static constexpr int kUsage = 2;
    static constexpr int kRequirementFailed = 3;

    CodesignCommand(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
    int run(const CodesignOptions& options);

private:
    int sign(const CodesignOptions& options);
    int verify(const CodesignOptions& options);
    int display(const CodesignOptions& options);
    int makeDevIdentity(const CodesignOptions& options);

    std::ostream& out_;
    std::ostream& err_;
};

} // namespace qv::codesign::tool
