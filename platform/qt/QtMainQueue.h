#pragma once

namespace qv::qt {

// Routes the main queue's tasks into the Qt event loop of the running QCoreApplication.
// Call once, on the GUI thread, after the application object exists.
class QtMainQueue {
public:
    static void install();
};

} // namespace qv::qt
