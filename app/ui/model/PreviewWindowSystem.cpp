/*
 * Keeps the one installed windowing system and the activation handler for the whole process, and
 * forwards calls to them when they are set. There is no lock, so installing, reading and running
 * have to stay on one thread.
 */
#include "app/ui/model/PreviewWindowSystem.h"

namespace qv::ui {

namespace {
// Main thread only.
std::shared_ptr<PreviewWindowSystem>& installedSystem() {
    // Created on first use, so it is ready even if called during static initialisation.
    static std::shared_ptr<PreviewWindowSystem> system;
    return system;
}
std::function<void(bool)>& activationPolicyHandler() {
    static std::function<void(bool)> handler;
    return handler;
}
} // namespace

void PreviewWindowSystem::install(std::shared_ptr<PreviewWindowSystem> system) {
    installedSystem() = std::move(system);
}

std::shared_ptr<PreviewWindowSystem> PreviewWindowSystem::installed() { return installedSystem(); }

DisplayScreens PreviewWindowSystem::currentScreens() {
    // The local shared pointer keeps the system alive during the call.
    auto system = installed();
    return system ? system->screens() : DisplayScreens{};
}

void PreviewWindowSystem::setActivationPolicyHandler(std::function<void(bool)> handler) {
    activationPolicyHandler() = std::move(handler);
}

void PreviewWindowSystem::updateActivationPolicy(bool activate) {
    if (auto& handler = activationPolicyHandler()) handler(activate);
}

} // namespace qv::ui
