// Local MQTT subscriber: a thread that follows the gateway's own status
// topics on the local broker (127.0.0.1:1883, client "korvo-agent", clean
// session, QoS 2) and hands each message to local_message_handle. It
// reconnects on its own (3 s, doubling up to 60 s). The worker starts it and
// stops it: a stop flag, mosquitto_disconnect to wake the loop, then join;
// the thread is never cancelled.
//   local_mqtt_start, local_mqtt_stop, local_mqtt_connected
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 0, or the thread-creation error. A running subscriber is left as it is.
int local_mqtt_start(void);
// Stops and joins the thread; nothing when none runs.
void local_mqtt_stop(void);
// 1 while subscribed to the broker.
int local_mqtt_connected(void);

#ifdef __cplusplus
}
#endif
