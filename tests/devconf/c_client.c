/* A C program using libdevconf as an outside caller would: the dotted-path
 * and typed families, a JSON getter, and cJSON reached through the library.
 * Prints what it read; the test compares. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devconf.h"
#include "devconf_platform.h"

/* The board records through the library's own form of the e-label. */
static int boardRecords(void) {
  /* The return code and sizeof are printed so the test can compare the struct layout. The fields
     are printed only on success: name up to 32 characters, and the first and last MAC bytes. */
  DEV_ELBL_INFO e;
  int rc = DEV_ELBL_GetElableInfo(&e);
  printf("elabel=%d size=%zu\n", rc, sizeof e);
  if (rc == 0) printf("name=%.32s mac=%02x:%02x version=%u\n", e.name, e.mac[0], e.mac[5], e.elabel_version);
  /* Only whether a cached record exists is printed, not its contents. */
  const DEV_ELBL_INFO *cached = dev_get_elabel_info();
  printf("cached=%s\n", cached ? "yes" : "no");
#ifndef DEVCONF_LITE
  DEV_FC_INFO fc;
  rc = DEV_FC_GetFCInfo(&fc);
  printf("features=%d", rc);
  if (rc == 0) printf(" modules=%u band=%u", fc.lora_modules, fc.band_class);
  printf("\n");
#endif
  /* The result is printed even when rc is non-zero, so the fields may then be unset. */
  devman_system_info info;
  rc = devman_get_system_info(&info);
  printf("info=%d release=%s core=%s band=%u\n", rc, info.release, info.core_board, info.band_mhz);
  return 0;
}

/* The extras and hooks through the platform header. */
static int extras(void) {
  char text[16], vendor[8];
  /* Three input bytes encode to four characters, and n is printed alongside them. */
  int n = base64_encode((const uint8_t *)"abc", 3, text);
  /* The 15 characters plus the terminating zero fill all 16 bytes. After encrypt and decrypt, the
     block is printed as a string. */
  uint8_t block[16] = "0123456789abcde";
  encrypt_buffers(block, sizeof block);
  decrypt_buffers(block, sizeof block);
  aliot_device_info info;
  /* Zeroing the struct makes any field the call leaves unset print as an empty string. */
  memset(&info, 0, sizeof info);
  aliot_gw_get_device_info(&info);
  printf("base64=%d %.4s vendor=%s block=%s key=%.4s device=%s/%s\n", n, text,
         devman_get_oem_vendor(vendor, sizeof vendor), (const char *)block, (const char *)key, info.vendor,
         info.hardware_version);
  return 0;
}

/* The system settings document: printed, then a time zone applied. */
static int systemSettings(void) {
  /* The caller owns the returned text and frees it; NULL is printed as "(null)". */
  char *doc = dev_get_system_config();
  printf("%s\n", doc ? doc : "(null)");
  free(doc);
  /* The setter's result becomes the exit code. */
  return dev_set_system_config_json("{\"system\":{\"zonename\":\"Asia/Shanghai\"}}");
}

/* argv[1] is the library path, used only by dlopen. An optional argv[2] selects a mode. Exit codes
   2 to 8 name the step that failed. */
int main(int argc, char **argv) {
  char buf[64];
  if (argc < 2) return 2;
  if (argc > 2 && strcmp(argv[2], "system") == 0) return systemSettings();
  if (argc > 2 && strcmp(argv[2], "extras") == 0) return extras();
  if (argc > 2 && strcmp(argv[2], "board") == 0) return boardRecords();
  if (uci_get_config_option("system.@system[0].hostname", buf, sizeof buf) != 0) return 3;
  printf("hostname=%s\n", buf);
  if (uci_set_config_option("system.@system[0].hostname", "from-c") != 0) return 4;

  dc_uci_ctx *ctx = NULL;
  dc_uci_package *pkg = NULL;
  if (uci_open_context(&ctx) != 0 || uci_load_package(ctx, "system", &pkg) != 0) return 5;
  dc_uci_section *ntp = uci_find_section(ctx, pkg, "ntp");
  int32_t enabled = -1;
  /* 7 is the default if the option is absent. Any non-zero return, like a missing section, exits
     with 6. */
  if (!ntp || UCI_GET_INT32_VAL_DEF(ctx, ntp, "enabled", &enabled, 7) != 0) return 6;
  printf("enabled=%d\n", enabled);
  if (UCI_SET_STRING_VAL(ctx, pkg, ntp, "enabled", "0") != 0) return 7;
  /* The package is saved and then committed before it is unloaded and the context closed. */
  if (uci_save_package(ctx, pkg) != 0 || uci_commit_package(ctx, pkg) != 0) return 8;
  uci_unload_package(ctx, pkg);
  uci_close_context(&ctx);

  char *doc = dev_get_korvo_config();
  /* A NULL document or a failed parse leaves parsed NULL. The lookup and cJSON_IsFalse then see
     NULL, and "?" is printed. */
  cJSON *parsed = doc ? cJSON_Parse(doc) : NULL;
  const cJSON *bypass = cJSON_GetObjectItemCaseSensitive(parsed, "bypassOTA");
  printf("bypassOTA=%s\n", cJSON_IsFalse(bypass) ? "false" : "?");
  cJSON_Delete(parsed);
  free(doc);

  /* RTLD_NOLOAD returns a handle only if the library is already loaded in this process. The check
     then shows whether that library itself exports cJSON_Parse. */
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
  printf("cJSON_Parse via library=%s\n", lib && dlsym(lib, "cJSON_Parse") ? "yes" : "no");
  return 0;
}
