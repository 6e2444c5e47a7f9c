/*
 * Carries out the four modes of a code signing tool and turns each outcome into an exit status.
 * run() hands the options to one method per mode. Signing, verifying and displaying take the
 * bundles one by one and go on after a failure, so the status covers the whole list, while
 * problems with shared input, such as the identity or the requirement, end the run before the
 * first bundle. Reports go to err_; only the summary of a new development identity goes to out_.
 */
#include "tools/codesign/CodesignCommand.h"

#include "platform/codesign/CodeSigner.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/SecureFile.h"
#include "platform/codesign/SigningIdentity.h"
#include "platform/codesign/SigningKey.h"
#include "platform/codesign/StaticCode.h"
#include "platform/codesign/TrustSettings.h"

#include <algorithm>
#include <sys/stat.h>

namespace qv::codesign::tool {

namespace {

// Passed to SecureFile::read as the size limit for a requirement given as a file.
constexpr size_t kMaxRequirementFileBytes = 64 * 1024;
// Asks for code nested inside a bundle to be checked along with the bundle itself.
constexpr SecCSFlags kVerifyFlags = kSecCSCheckNestedCode;

// A failed bundle outweighs one that only misses a requirement.
int worse(int result, int status) {
    // kFailure is tested by name, so it wins over kRequirementFailed whatever their numeric values
    // are; std::max only decides between the remaining statuses.
    if (result == CodesignCommand::kFailure || status == CodesignCommand::kFailure)
        return CodesignCommand::kFailure;
    return std::max(result, status);
}

// Puts the subject before the message only; the details follow on lines of their own, without it.
void printFailure(std::ostream& err, const std::string& subject, const CodeSignStatus& status) {
    err << subject << ": " << status.message() << "\n";
    for (const auto& line : status.details())
        err << line << "\n";
}

} // namespace

int CodesignCommand::run(const CodesignOptions& options) {
    switch (options.mode) {
    case CodesignOptions::Mode::sign:
        return sign(options);
    case CodesignOptions::Mode::verify:
        return verify(options);
    case CodesignOptions::Mode::display:
        return display(options);
    case CodesignOptions::Mode::makeDevIdentity:
        return makeDevIdentity(options);
    }
    // Reached only if mode holds a value outside the four above.
    return kUsage;
}

// The identity is loaded once and used for every bundle. If that fails, nothing has been signed
// yet.
int CodesignCommand::sign(const CodesignOptions& options) {
    auto identity = SigningIdentity::load(options.identityFile);
    if (!identity) {
        printFailure(err_, options.identityFile.string(), identity.error());
        return kFailure;
    }
    int result = kSuccess;
    for (const auto& bundle : options.bundles) {
        // Looked up before signing, because afterwards the file found there could be the new
        // signature. It only affects the message below.
        const bool replacing =
            options.force && std::filesystem::exists(bundle / "Contents/_CodeSignature/CodeResources");
        CodeSigner::Options signOptions;
        signOptions.identifier = options.identifier;
        signOptions.force = options.force;
        signOptions.deep = options.deep;
        auto signature = CodeSigner::sign(bundle, *identity, signOptions);
        if (!signature) {
            printFailure(err_, bundle.string(), signature.error());
            result = kFailure;
            // The remaining bundles are still signed; result keeps the failure for the exit
            // status.
            continue;
        }
        if (options.verbosity > 0) {
            if (replacing) err_ << bundle.string() << ": replacing existing signature\n";
            err_ << bundle.string() << ": signed bundle [" << signature->identifier() << "]\n";
        }
    }
    return result;
}

// Checks each bundle in a fixed order: the signature on disk, its designated requirement, then the
// explicit requirement if one was given. The first check that fails ends that bundle, and worse()
// keeps the gravest status over all of them.
int CodesignCommand::verify(const CodesignOptions& options) {
    std::optional<Requirement> tested;
    if (options.requirement) {
        std::string text;
        // A leading '=' marks the requirement itself, so "=abc" compiles "abc"; anything else is
        // the path of a file holding it. Either way an error returns kUsage before a bundle is
        // looked at.
        if (!options.requirement->empty() && options.requirement->front() == '=') {
            text = options.requirement->substr(1);
        } else {
            auto file = SecureFile::read(*options.requirement, kMaxRequirementFileBytes);
            if (!file) {
                printFailure(err_, *options.requirement, file.error());
                return kUsage;
            }
            text = *file;
        }
        auto compiled = Requirement::compile(text);
        if (!compiled) {
            printFailure(err_, "test-requirement", compiled.error());
            return kUsage;
        }
        tested = std::move(*compiled);
    }

    // Built once, so all bundles are judged against the same trust settings.
    const auto trust = TrustSettings::build();
    int result = kSuccess;
    for (const auto& bundle : options.bundles) {
        const std::string name = bundle.string();
        auto code = StaticCode::atPath(bundle);
        if (!code) {
            printFailure(err_, name, code.error());
            result = worse(result, kFailure);
            continue;
        }
        // Both requirement checks below evaluate the signature obtained here, so they run only on
        // one that passed validation.
        auto signature = code->validatedSignature(kVerifyFlags);
        if (!signature) {
            printFailure(err_, name, signature.error());
            result = worse(result, kFailure);
            continue;
        }
        if (options.verbosity > 0) err_ << name << ": valid on disk\n";

        // The requirement comes from the signature itself, but is evaluated against the trust
        // settings too, so a bundle that is valid on disk can still fail here.
        auto designated = Requirement::designatedFor(*signature).evaluate(*signature, trust);
        if (!designated) {
            err_ << name << ": does not satisfy its designated Requirement\n";
            // The reasons are shown only when verbose; the line above is printed in any case.
            if (options.verbosity > 0)
                for (const auto& line : designated.details())
                    err_ << line << "\n";
            // Milder than kFailure: the bundle is intact but not accepted. It does not replace a
            // kFailure from an earlier bundle.
            result = worse(result, kRequirementFailed);
            continue;
        }
        if (options.verbosity > 0) err_ << name << ": satisfies its Designated Requirement\n";

        if (tested) {
            auto explicitStatus = tested->evaluate(*signature, trust);
            if (!explicitStatus) {
                printFailure(err_, "test-requirement", explicitStatus);
                result = worse(result, kRequirementFailed);
                continue;
            }
            if (options.verbosity > 0) err_ << name << ": explicit requirement satisfied\n";
        }
    }
    return result;
}

// Uses readSignature() where verify() uses validatedSignature(), so the fields printed are what
// the signature states and not a verdict on the bundle.
int CodesignCommand::display(const CodesignOptions& options) {
    int result = kSuccess;
    for (const auto& bundle : options.bundles) {
        auto code = StaticCode::atPath(bundle);
        // A bundle that cannot be opened has its error carried over into the signature's result
        // type, so the single check below reports both kinds of failure.
        auto signature =
            code ? code->readSignature() : CodeSignResult<CodeSignature>(sys::Failure(code.error()));
        if (!signature) {
            printFailure(err_, bundle.string(), signature.error());
            result = kFailure;
            continue;
        }
        err_ << "Executable="
             << std::filesystem::absolute(bundle / signature->mainExecutable()).lexically_normal().string()
             << "\n";
        err_ << "Identifier=" << signature->identifier() << "\n";
        err_ << "Format=bundle\n";
        err_ << "TeamIdentifier=" << signature->teamIdentifier() << "\n";
        err_ << "Sealed Resources files=" << signature->files().size() << "\n";
        if (options.verbosity > 0) {
            err_ << "DeveloperKey=" << signature->certificate().developerKey().hex() << "\n";
            for (const auto& nested : signature->nestedCode())
                err_ << "Nested=" << nested << "\n";
        }
    }
    return result;
}

// Creates or reuses the anchor key in the directory, then issues an identity for the team from it.
// Running it again keeps the anchor but writes the public key and the identity anew.
int CodesignCommand::makeDevIdentity(const CodesignOptions& options) {
    const auto& dir = options.devIdentityDir;
    std::error_code ec;
    // Only a directory created here is restricted to its owner; an existing one keeps its
    // permissions.
    if (!std::filesystem::is_directory(dir)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            err_ << dir.string() << ": " << ec.message() << "\n";
            return kFailure;
        }
        ::chmod(dir.c_str(), 0700);
    }
    const auto keyPath = dir / "anchor.key";
    const auto publicPath = dir / "anchor.pub";
    const auto identityPath = dir / "identity.plist";

    std::optional<SigningKey> anchor;
    // An existing key that cannot be loaded is an error and is not replaced by a new one, since
    // identities issued from it depend on it.
    if (std::filesystem::exists(keyPath)) {
        auto loaded = SigningKey::load(keyPath);
        if (!loaded) {
            printFailure(err_, keyPath.string(), loaded.error());
            return kFailure;
        }
        anchor.emplace(std::move(*loaded));
    } else {
        anchor.emplace(SigningKey::generate());
        // Saved before an identity is issued, so no identity is written whose anchor key was never
        // stored.
        if (auto saved = anchor->save(keyPath); !saved) {
            printFailure(err_, keyPath.string(), saved);
            return kFailure;
        }
    }
    // Written from the loaded or generated key on each run, so the public file matches the private
    // one even if it was missing.
    if (auto saved = anchor->savePublicKey(publicPath); !saved) {
        printFailure(err_, publicPath.string(), saved);
        return kFailure;
    }
    auto identity = SigningIdentity::issue(*anchor, options.team);
    if (!identity) {
        printFailure(err_, options.team, identity.error());
        return kFailure;
    }
    if (auto saved = identity->save(identityPath); !saved) {
        printFailure(err_, identityPath.string(), saved);
        return kFailure;
    }
    out_ << "anchor public key: " << anchor->publicKey().hex() << "\n";
    out_ << "team identifier: " << options.team << "\n";
    out_ << "identity: " << identityPath.string() << "\n";
    return kSuccess;
}

} // namespace qv::codesign::tool
