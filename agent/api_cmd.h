// The cloud's diagnostic command: netstat with options, its lines optionally
// filtered by a regular expression, written to /tmp/api_cmd_output.txt and
// uploaded. netstat runs by argv (no shell): every option must look like
// "-x" or "--word"; the filter is a POSIX basic regular expression applied
// here, as grep would. The run blocks the worker, so its time is bounded.
//   api_cmd_action_handle, api_cmd_run
#pragma once

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    API_CMD_TIMEOUT_DEFAULT_S = 30,
    API_CMD_TIMEOUT_MIN_S = 1,
    API_CMD_TIMEOUT_MAX_S = 20,
    API_CMD_TEXT_MAX = 255,
};
#define API_CMD_OUTPUT_FILE "/tmp/api_cmd_output.txt"

// Starts the upload of the output file for the action's cid: 0 when started.
typedef int (*api_cmd_upload_fn)(const char *cid);

// 1 when data is not a netstat request or the upload cannot start; 0
// otherwise (also when the command failed or timed out: the echo still goes
// out, and nothing is uploaded).
int api_cmd_action_handle(const cJSON *data, const char *cid, api_cmd_upload_fn upload);

// Runs netstat with the options and filter into the output file: the exit
// status (grep's: 1 when no line matched), or -1 for refused options, a bad
// expression, a start failure, a signal or the timeout.
int api_cmd_run(const char *options, const char *grep, int timeout_s);

#ifdef __cplusplus
}
#endif
