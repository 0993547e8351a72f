// Recording doubles of what the worker's modules provide to the local-status
// and action modules: raised events, report marks, commands run.
#pragma once

#include "local_status.h"
#include "runner.h"

#include <mutex>
#include <string>
#include <vector>

namespace agenttest {

// One call of the event_raise hook. The two callbacks are kept so a test can later report success
// or failure of the event.
struct RaisedEvent {
    int type, category, retries;
    std::string data;  // "" when none
    void (*on_success)(void);
    void (*on_error)(void);
};

// Process-wide record for the local-status hooks and the command runner, reached through
// recorded(). Every access takes the mutex, since hooks may fire on other threads.
struct Recorded {
    std::mutex mutex;
    std::vector<RaisedEvent> events;
    int system_marks = 0, network_marks = 0, interface_updates = 0, multiwan_updates = 0;
    std::vector<std::vector<std::string>> commands;
};

inline Recorded &recorded() {
    static Recorded r;
    return r;
}

inline local_status_hooks recordingHooks() {
    // Value-initialised, so every hook not set below stays null.
    local_status_hooks h{};
    h.event_raise = [](int type, int category, int retries, const char *data, void (*ok)(void), void (*err)(void)) {
        std::lock_guard lock(recorded().mutex);
        recorded().events.push_back({type, category, retries, data ? data : "", ok, err});
    };
    h.mark_system_status = [] { std::lock_guard lock(recorded().mutex); ++recorded().system_marks; };
    h.mark_network_status = [] { std::lock_guard lock(recorded().mutex); ++recorded().network_marks; };
    h.interface_local_update_raise = [] { std::lock_guard lock(recorded().mutex); ++recorded().interface_updates; };
    h.multiwan_local_update_raise = [] { std::lock_guard lock(recorded().mutex); ++recorded().multiwan_updates; };
    return h;
}

inline std::vector<RaisedEvent> events() {
    std::lock_guard lock(recorded().mutex);
    return recorded().events;
}

// Returns a copy taken under the lock, so the caller can read it while commands keep arriving.
inline std::vector<std::vector<std::string>> commands() {
    std::lock_guard lock(recorded().mutex);
    return recorded().commands;
}

// Clears what has been recorded but leaves any installed command runner in place.
inline void resetRecorded() {
    std::lock_guard lock(recorded().mutex);
    recorded().events.clear();
    recorded().commands.clear();
    recorded().system_marks = recorded().network_marks = 0;
    recorded().interface_updates = recorded().multiwan_updates = 0;
}

// Records every command and answers 0, for the life of the object.
class RecordingRunner {
public:
    // Installs a runner that ignores the CommandIo, so no command output or exit code other than 0
    // is ever produced.
    RecordingRunner() {
        previous_ = devconf::setCommandRunner([](const std::vector<std::string> &argv, const devconf::CommandIo &) {
            std::lock_guard lock(recorded().mutex);
            recorded().commands.push_back(argv);
            return 0;
        });
    }
    // Puts back the runner that was active at construction. Copying is deleted so the restore
    // happens exactly once.
    ~RecordingRunner() { devconf::setCommandRunner(previous_); }
    RecordingRunner(const RecordingRunner &) = delete;
    RecordingRunner &operator=(const RecordingRunner &) = delete;

private:
    devconf::CommandRunner previous_;
};

}  // namespace agenttest
