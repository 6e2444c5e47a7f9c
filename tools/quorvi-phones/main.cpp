// quorvi-phones: lists the phones usbmuxd reports as attached by USB, one per line as
// "<DeviceID> <serial>". With --any it prints nothing and exits 0 when at least one phone
// is attached, 1 otherwise (the demo script uses it to decide whether to simulate phones).
#include "app/link/USBMuxCodec.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    bool any = argc > 1 && std::strcmp(argv[1], "--any") == 0;
    auto devices = qv::link::USBMuxCodec::listMuxDevices();
    if (!devices) {
        if (!any) std::fprintf(stderr, "quorvi-phones: usbmuxd did not answer at %s\n",
                               qv::link::USBMuxCodec::daemonAddress().describe().c_str());
        return 1;
    }
    if (any) return devices->empty() ? 1 : 0;
    for (auto& d : *devices) std::printf("%u %s\n", d.deviceID, d.serial.c_str());
    return 0;
}
