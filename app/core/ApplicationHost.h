#pragma once

#include <string>

namespace qv::core {

// What the application delegate needs from the application object that runs it. The
// program's main file implements it on the GUI toolkit; tests implement it directly.
// Called on the main thread.
class ApplicationHost {
public:
    virtual ~ApplicationHost() = default;

    // The bundle identifier, empty when the program runs outside a bundle and has none.
    virtual std::string bundleIdentifier() const = 0;
    // The application bundle's path (or the executable's folder outside a bundle).
    virtual std::string bundlePath() const = 0;
    virtual int processIdentifier() const = 0;
    // Asks the application to terminate: the event loop ends, then applicationWillTerminate.
    virtual void terminate() = 0;
};

} // namespace qv::core
