/*
 * Runs one background thread that owns a mosquitto client, connects it asynchronously to the local
 * broker and passes every received message to local_message_handle. local_mqtt_start creates the
 * client and sets its callbacks under the subscriber mutex before starting run. on_connect
 * subscribes to each topic in kTopics and resets the backoff, while on_disconnect and any loop
 * error clear the connected flag. run drives mosquitto_loop itself; after a failure it waits a
 * doubling delay, and local_mqtt_stop cuts that wait short by setting the stop flag and notifying.
 * The client is destroyed only after the thread has been joined.
 */
#include "localsub.h"

#include "agent_log.h"
#include "local_status.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

constexpr const char *kHost = "127.0.0.1";
constexpr int kPort = 1883;
constexpr int kKeepAliveS = 60;
constexpr int kQos = 2;
constexpr int kReconnectFirstS = 3;
constexpr int kReconnectMaxS = 60;
constexpr int kLoopTimeoutMs = 1000;

constexpr const char *kTopics[] = {
    "/system/power/battery/status", "/system/event/power/status", "/network/interface/event",
    "/network/multiwan/event",      "sd_health_info",             "/system/wdt/status",
    "/system/gps/status",
};

struct Subscriber {
    std::mutex mutex;  // start/stop, and the stop flag's wake-up
    std::condition_variable wake;
    std::thread thread;
    mosquitto *mosq = nullptr;
    // Read by run without the mutex, but set under it by local_mqtt_stop, so the predicate in
    // wait_before_reconnect cannot miss it.
    std::atomic<bool> stop{false};
    std::atomic<bool> connected{false};
    // Seconds before the next reconnect attempt; grows in wait_before_reconnect and goes back to
    // kReconnectFirstS on start and on each successful connect.
    std::atomic<int> reconnect_delay{kReconnectFirstS};
};

// Never destroyed: the process may exit (exit(1) of the supervisor) while
// the thread runs, and a joinable std::thread's destructor terminates.
Subscriber &sub() {
    static Subscriber &s = *new Subscriber;
    return s;
}

void on_connect(mosquitto *mosq, void *, int rc) {
    if (rc != 0) {
        agent_log(3, "Connect failed\n");
        return;
    }
    agent_log(6, "Succesfully connected to local MQTT broker!\n");
    // A later drop therefore retries after 3 s again rather than after the grown delay.
    sub().reconnect_delay = kReconnectFirstS;
    // Subscriptions are renewed on every connect because the client uses a clean session, so the
    // broker keeps none across reconnects.
    for (const char *topic : kTopics) mosquitto_subscribe(mosq, nullptr, topic, kQos);
    sub().connected = true;
}

void on_disconnect(mosquitto *, void *, int) {
    sub().connected = false;
    agent_log(3, "Disconnecting from local MQTT broker...\n");
}

void on_message(mosquitto *, void *, const mosquitto_message *msg) {
    if (!msg) return;
    // A negative or zero payload length is passed as 0.
    local_message_handle(msg->topic, static_cast<const char *>(msg->payload),
                         msg->payloadlen > 0 ? size_t(msg->payloadlen) : 0);
}

// Waits the reconnect delay unless a stop comes first; true when stopping.
bool wait_before_reconnect(Subscriber &s) {
    int delay = s.reconnect_delay;
    // Example: successive waits are 3, 6, 12, 24 and 48 s, then 60 s from then on, since min caps
    // 96 at 60.
    s.reconnect_delay = std::min(delay * 2, kReconnectMaxS);
    std::unique_lock lock(s.mutex);
    // The predicate is checked again after every wake-up; true means stop was seen, false means
    // the delay ran out.
    return s.wake.wait_for(lock, std::chrono::seconds(delay), [&] { return s.stop.load(); });
}

void run(Subscriber &s) {
    mosquitto *mosq = s.mosq;
    // If the asynchronous connect fails, the first pass goes straight to the backoff wait and a
    // reconnect.
    int rc = mosquitto_connect_async(mosq, kHost, kPort, kKeepAliveS);
    while (!s.stop) {
        // The 1000 ms timeout bounds each pass, so the stop flag is checked at least about once a
        // second while connected.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop(mosq, kLoopTimeoutMs, 1);
        // Checked again so that a stop arriving during the loop skips the backoff and the
        // reconnect.
        if (s.stop) break;
        if (rc != MOSQ_ERR_SUCCESS) {
            s.connected = false;
            if (wait_before_reconnect(s)) break;
            rc = mosquitto_reconnect(mosq);
        }
    }
    s.connected = false;
}

}  // namespace

extern "C" {

int local_mqtt_start(void) {
    Subscriber &s = sub();
    std::lock_guard lock(s.mutex);
    if (s.thread.joinable()) return 0;
    mosquitto_lib_init();
    s.mosq = mosquitto_new("korvo-agent", true, nullptr);
    if (!s.mosq) {
        agent_log(3, "Error: Out of memory.\n");
        mosquitto_lib_cleanup();
        return MOSQ_ERR_NOMEM;
    }
    mosquitto_connect_callback_set(s.mosq, on_connect);
    mosquitto_message_callback_set(s.mosq, on_message);
    mosquitto_disconnect_callback_set(s.mosq, on_disconnect);
    s.stop = false;
    s.reconnect_delay = kReconnectFirstS;
    try {
        s.thread = std::thread(run, std::ref(s));
    } catch (const std::system_error &e) {
        agent_log(3, "ERROR: impossible to create mqtt thread\n");
        mosquitto_destroy(s.mosq);
        s.mosq = nullptr;
        mosquitto_lib_cleanup();
        return e.code().value();
    }
    return 0;
}

void local_mqtt_stop(void) {
    Subscriber &s = sub();
    // The thread is moved out under the mutex but joined outside it, because wait_before_reconnect
    // takes the same mutex to wait.
    std::thread thread;
    {
        std::lock_guard lock(s.mutex);
        if (!s.thread.joinable()) return;
        s.stop = true;
        thread = std::move(s.thread);
    }
    s.wake.notify_all();
    // Wakes a thread that is blocked inside mosquitto_loop; the notify above covers one that is
    // waiting in the backoff.
    mosquitto_disconnect(s.mosq);
    thread.join();
    std::lock_guard lock(s.mutex);
    // Only safe after the join, since run uses the client without the mutex.
    mosquitto_destroy(s.mosq);
    s.mosq = nullptr;
    mosquitto_lib_cleanup();
}

int local_mqtt_connected(void) { return sub().connected ? 1 : 0; }

}  // extern "C"
