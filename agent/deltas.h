// The delta keys the agent registers with the shadow client: one table of
// {shadow, key, type, handler, registration error, store} rows. Objects,
// strings and the registered flag share one receive buffer; encrypt_en and
// the two reset stamps have a 4-byte store each.
//   register_registered_delta, register_action_delta (empties the echo queue)
//   register_classic_deltas (ten keys), register_gateway_config_deltas
//   register_encrypt_classic_delta, register_encrypt_gateway_config_delta
//   register_cert_delta (bootstrap only)
//   delta_keys, delta_key_count - the table (tests, later handlers)
// Each registration returns 0 or -1 (the first failure logs its text).
#pragma once

#include "shadow.h"

inline constexpr size_t kDeltaReceiveBufLen = 131073;

enum delta_group {
  DELTA_CLASSIC,
  DELTA_REGISTERED,
  DELTA_ENCRYPT_CLASSIC,
  DELTA_ACTION,
  DELTA_CERT,
  DELTA_GATEWAY_CONFIG,
  DELTA_ENCRYPT_GATEWAY_CONFIG,
};

struct delta_key_row {
  delta_group group;
  shadow_index shadow;
  const char *key;
  json_primitive_type type;
  shadow_delta_callback handler;
  const char *error;
};

const delta_key_row *delta_keys();
size_t delta_key_count();

int register_registered_delta();
int register_action_delta();
int register_classic_deltas();
int register_gateway_config_deltas();
int register_encrypt_classic_delta();
int register_encrypt_gateway_config_delta();
int register_cert_delta();
