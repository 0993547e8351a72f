/*
 * Registers the agent's shadow delta keys with the cloud client, one group at a time, from a
 * single constant table of rows. Each row's index also picks its slot in the parallel item and
 * numeric-store arrays, so the item for a row always lives at the same address. Each public
 * register function handles one group and stops at the first failure. delta_keys and
 * delta_key_count expose the table itself.
 */
#include "deltas.h"

#include "agent_log.h"
#include "credentials.h"
#include "hooks.h"
#include "worker.h"

#include <cstdint>
#include <iterator>
#include <syslog.h>

namespace {

// Rows are registered in table order within their group. encrypt_en appears twice, once per
// shadow, and each copy gets its own item and store because slots follow the row index, not the
// key.
constexpr delta_key_row kRows[] = {
    {DELTA_CLASSIC, SHADOW_CLASSIC, "workMode", SHADOW_JSON_STRING, lora_config_delta_callback,
     "Register Delta workMode error"},
    {DELTA_CLASSIC, SHADOW_CLASSIC, "radioParameters", SHADOW_JSON_OBJECT, lora_config_delta_callback,
     "Register Delta radioParameters error"},
    {DELTA_CLASSIC, SHADOW_CLASSIC, "packet_forwarder", SHADOW_JSON_OBJECT, lora_config_delta_callback,
     "Register Delta packet_forwarder error"},
    {DELTA_CLASSIC, SHADOW_CLASSIC, "multiplexer", SHADOW_JSON_OBJECT, lora_config_delta_callback,
     "Register Delta multiplexer error"},
    {DELTA_CLASSIC, SHADOW_CLASSIC, "basic_station", SHADOW_JSON_OBJECT, lora_config_delta_callback,
     "Register Delta basic_station error"},
    {DELTA_CLASSIC, SHADOW_CLASSIC, "network_server", SHADOW_JSON_OBJECT, lora_config_delta_callback,
     "Register Delta network_server error"},
    {DELTA_CLASSIC, SHADOW_CLASSIC, "packetFilter", SHADOW_JSON_OBJECT, lora_config_delta_callback,
     "Register Delta packet_filter error"},
    {DELTA_CLASSIC, SHADOW_CLASSIC, "korvo", SHADOW_JSON_OBJECT, korvo_config_delta_callback,
     "Register Delta korvo error"},
    {DELTA_CLASSIC, SHADOW_CLASSIC, "lastfactoryreset", SHADOW_JSON_UINT32, lastfactoryreset_delta_callback,
     "Register Delta factoryreset error"},
    {DELTA_CLASSIC, SHADOW_CLASSIC, "lastconfigreset", SHADOW_JSON_UINT32, lastconfigreset_delta_callback,
     "Register Delta lastconfigreset error"},
    {DELTA_REGISTERED, SHADOW_CLASSIC, "registered", SHADOW_JSON_BOOL, registered_delta_callback,
     "Register Delta korvo registered error"},
    {DELTA_ENCRYPT_CLASSIC, SHADOW_CLASSIC, "encrypt_en", SHADOW_JSON_INT32, encrypt_classic_delta_callback,
     "Register Delta encrypt_en error"},
    {DELTA_ACTION, SHADOW_CLASSIC, "action", SHADOW_JSON_STRING, action_callback, "Action Register Delta Error"},
    {DELTA_CERT, SHADOW_CLASSIC, "cert", SHADOW_JSON_OBJECT, cert_delta_callback,
     "Certs Shadow Register Delta Error"},
    {DELTA_GATEWAY_CONFIG, SHADOW_GATEWAY_CONFIG, "multiwan", SHADOW_JSON_OBJECT, multiwan_config_delta_callback,
     "Register Delta multiwan error"},
    {DELTA_GATEWAY_CONFIG, SHADOW_GATEWAY_CONFIG, "interface", SHADOW_JSON_OBJECT, interface_config_delta_callback,
     "Register Delta interface error"},
    {DELTA_GATEWAY_CONFIG, SHADOW_GATEWAY_CONFIG, "system", SHADOW_JSON_OBJECT, system_config_delta_callback,
     "Register Delta system error"},
    {DELTA_ENCRYPT_GATEWAY_CONFIG, SHADOW_GATEWAY_CONFIG, "encrypt_en", SHADOW_JSON_INT32,
     encrypt_gateway_config_delta_callback, "Register Delta encrypt_en error"},
};
// Sizes the three arrays below, so adding a row needs no other change in this file.
constexpr size_t kRowCount = std::size(kRows);

char g_receive_buf[kDeltaReceiveBufLen];
// Indexed like kRows; the entries of rows that use the shared buffer stay unused.
uint32_t g_small_stores[kRowCount];  // 4-byte stores of the numeric keys
// One item per row, filled when its group is registered; the items of groups never registered stay
// zero-initialised.
shadow_key_value g_items[kRowCount];

// Numbers get a store of their own; everything else shares the buffer.
bool ownStore(json_primitive_type t) { return t == SHADOW_JSON_INT32 || t == SHADOW_JSON_UINT32; }

// Returns -1 at the first row that fails and logs that row's text; rows registered before it stay
// registered. For example, if the korvo row of the classic group fails, the seven classic rows
// above it remain registered and the rows after it are not tried.
int registerGroup(delta_group group) {
  for (size_t i = 0; i < kRowCount; ++i) {
    const delta_key_row &row = kRows[i];
    if (row.group != group) continue;
    // String, bool and object rows all point at the one receive buffer with its full size; only
    // int32 and uint32 rows get their own 4-byte slot.
    g_items[i] = shadow_key_value{.key = row.key,
                                  .data = ownStore(row.type) ? static_cast<void *>(&g_small_stores[i]) : g_receive_buf,
                                  .data_len = ownStore(row.type) ? sizeof g_small_stores[i] : sizeof g_receive_buf,
                                  .type = row.type,
                                  .delta_callback = row.handler};
    if (shadow_register_delta(agent_client(), &g_items[i], row.shadow) != CLOUD_SUCCESS) {
      agent_log(LOG_ERR, "%s", row.error);
      return -1;
    }
  }
  return 0;
}

}  // namespace

const delta_key_row *delta_keys() { return kRows; }
size_t delta_key_count() { return kRowCount; }

int register_registered_delta() { return registerGroup(DELTA_REGISTERED); }
int register_action_delta() {
  // The echo clear runs before the action key is registered, even when that registration then
  // fails.
  action_echo_clear();
  return registerGroup(DELTA_ACTION);
}
int register_classic_deltas() { return registerGroup(DELTA_CLASSIC); }
int register_gateway_config_deltas() { return registerGroup(DELTA_GATEWAY_CONFIG); }
int register_encrypt_classic_delta() { return registerGroup(DELTA_ENCRYPT_CLASSIC); }
int register_encrypt_gateway_config_delta() { return registerGroup(DELTA_ENCRYPT_GATEWAY_CONFIG); }
int register_cert_delta() { return registerGroup(DELTA_CERT); }
