#pragma once
// The page side of the native bridge, injected at document start into every
// top-level page.
namespace myrelbrook::platform {

// Script-message channel the pages post commands to.
inline constexpr const char* kBridgeChannel = "myrelbrook";
// Global the native side calls to deliver an event: (name, payload).
inline constexpr const char* kEventDispatcher = "__myrelbrookEmit";

extern const char* const kBridgeScript;

}  // namespace myrelbrook::platform
