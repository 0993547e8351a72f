// nscfg-export: prints the network server's configuration document as the
// worker would build it from UCI and the configuration database.
#include <cstdio>

#include "config.h"
#include "dbc.h"

int main() {
  dbc_init();  // ends the program with status 1 before anything is printed
  json_object *doc = tarndConfigFromUci();
  dbc_deinit();
  if (!doc) return 1;
  std::printf("%s", json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PRETTY));
  json_object_put(doc);
  return 0;
}
