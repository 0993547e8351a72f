#include "tarnd.h"
#include "mdevents.h"

#include "api.h"
#include "appsrv.h"
#include "config.h"
#include "dbc.h"
#include "dbg.h"
#include "evloop.h"
#include "gwbridge.h"
#include "httpclient.h"
#include "ktrp.h"
#include "metadata.h"
#include "module.h"
#include "motedb.h"
#include "mqttev.h"
#include "mux.h"
#include "nwksrv.h"
#include "srvctrl.h"

#include <json-c/json.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/wait.h>
#include <malloc.h>
#include <unistd.h>

namespace {

constexpr const char *kVersion = "tarnwick v1.0\n";
constexpr const char *kDefaultMoteDbBackup = "/etc/tarnd/mote_db";
constexpr useconds_t kWorkerStartDelayUs = 10000;

struct TarndState {
    tarndSettings opts{1, nullptr, nullptr, nullptr, 0, 0, 0, 0};
    dbgModule *dbg = nullptr;
    json_object *config = nullptr;     // held from load until the module inits are done
    volatile sig_atomic_t stop = 0;    // a termination signal arrived
    volatile sig_atomic_t stopSignal = 0;
    volatile pid_t workerPid = 0;      // supervisor: the worker the reaper must leave alone
    evloopTimeout stopCheck{};
};
TarndState S;

// The log settings; -d and -V are written into it before the log starts.
dbgSettings tarndDbgSettings = {"TARND", "TARND_DBG_LEVELS", 1, 1};

void tarndSignalHandler(int sig) {
    S.stopSignal = sig;
    S.stop = 1;
    evloopStop();
}

// Reaps one ended child, but never the supervisor's worker nor a metadata
// command: their owners must see those end themselves.
void tarndChildReaper(int) {
    int savedErrno = errno;
    siginfo_t si{};
    if (waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid > 0 &&
        si.si_pid != S.workerPid && !metadataChildOwned(si.si_pid))
        waitpid(si.si_pid, nullptr, WNOHANG);
    errno = savedErrno;
}

void logSignalCaught() {
    dbgLog(S.dbg, dbgLevelInfo, "Handler for termination caught signal %d", int(S.stopSignal));
    dbgLog(S.dbg, dbgLevelInfo, "Exiting...");
}

// A signal that arrived before the loop started must still stop it: the loop
// clears its stop flag when it starts, so the flag is looked at from inside.
void stopCheckCB(void *) {
    if (S.stop) evloopStop();
}

const char *optionArgument(int argc, char **argv, int *i) {
    if (*i + 1 >= argc) tarndUsage();
    return argv[++*i];
}

char *copyText(const char *text) {
    char *copy = strdup(text);
    if (!copy) {
        fprintf(stderr, "out of memory\n");
        exit(1);
    }
    return copy;
}

void logChildEnd(pid_t pid, int status) {
    if (WIFEXITED(status))
        dbgLog(S.dbg, dbgLevelInfo, "child process %d exited with status %d", int(pid),
               WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        dbgLog(S.dbg, dbgLevelInfo, "child process %d exited  due to signal %d", int(pid),
               WTERMSIG(status));
    else
        dbgLog(S.dbg, dbgLevelInfo, "child process %d exited", int(pid));
}

// A worker that stopped in order, or was ended by SIGINT, SIGKILL or SIGTERM,
// is not replaced.
bool workerEndIsFinal(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 0;
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        return sig == SIGINT || sig == SIGKILL || sig == SIGTERM;
    }
    return false;
}

// libcurl's global set-up loads the TLS library's tables, about 2 MB of a
// small process; most gateways have no HTTP integration, so it waits for the
// first application that has one.
httpClientPool *httpPoolCreate(nsApplication *app, int poolSize, int queueSize) {
    static bool curlReady;
    if (!curlReady) {
        httpClientGlobalInit();
        curlReady = true;
    }
    return httpApplicationClientInit(app, poolSize, queueSize);
}

[[noreturn]] void workerChild(const sigset_t *mask) {
    S.workerPid = 0;
    sigprocmask(SIG_SETMASK, mask, nullptr);
    usleep(kWorkerStartDelayUs);
    tarndWorkerMain();
    exit(0);
}

}  // namespace

const tarndSettings *tarndSettingsGet(void) {
    return &S.opts;
}

json_object *tarndConfigGet(void) {
    return S.config;
}

void tarndConfigSet(json_object *doc) {
    S.config = doc;
}

const char *tarndMoteDbBackupPath(void) {
    return S.opts.moteDbBackupPath ? S.opts.moteDbBackupPath : kDefaultMoteDbBackup;
}

void tarndUsage(void) {
    fputs("Usage: tarnwick [-dhv] [-C conf-file]\n", stderr);
    fputs("       -d: Do NOT fork into the background: run in debug mode.\n", stderr);
    fputs("       -C: Specify configuration file.\n", stderr);
    fputs("       -h: Show usage.\n", stderr);
    fputs("       -v: Show version information.\n", stderr);
    exit(1);
}

void tarndParseOptions(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const char *opt = argv[i];
        if (strcmp(opt, "-d") == 0) {
            S.opts.defaultDebugLevel = atoi(optionArgument(argc, argv, &i));
        } else if (strcmp(opt, "-C") == 0) {
            const char *path = optionArgument(argc, argv, &i);
            S.opts.configPath = access(path, R_OK) == 0 ? path : "tarnwick.json";
        } else if (strcmp(opt, "-D") == 0) {
            free(S.opts.moteDbBackupPath);
            S.opts.moteDbBackupPath = copyText(optionArgument(argc, argv, &i));
        } else if (strcmp(opt, "-P") == 0) {
            free(S.opts.pidFilePath);
            S.opts.pidFilePath = copyText(optionArgument(argc, argv, &i));
        } else if (strcmp(opt, "-f") == 0) {
            S.opts.foreground = 1;
        } else if (strcmp(opt, "-S") == 0) {
            S.opts.nsMode = 1;
        } else if (strcmp(opt, "-M") == 0) {
            S.opts.mxMode = 1;
        } else if (strcmp(opt, "-V") == 0) {
            S.opts.logToStream = 1;
        } else if (strcmp(opt, "-v") == 0) {
            fprintf(stderr, "%s\n", kVersion);
            exit(1);
        } else {
            tarndUsage();
        }
    }
}

void tarndSignalsInit(void) {
    dbgLog(S.dbg, dbgLevelInfo, "Initializing signal handlers");
    struct Handler {
        int sig;
        void (*fn)(int);
    };
    const Handler handlers[] = {
        {SIGCHLD, tarndChildReaper},   {SIGPIPE, SIG_IGN},
        {SIGTERM, tarndSignalHandler}, {SIGQUIT, tarndSignalHandler},
        {SIGINT, tarndSignalHandler},
    };
    for (const Handler &h : handlers) {
        struct sigaction sa {};
        sa.sa_handler = h.fn;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (sigaction(h.sig, &sa, nullptr) != 0) {
            dbgLog(S.dbg, dbgLevelErr, "sigaction(): %s", strerror(errno));
            exit(1);
        }
    }
}

namespace {

// A PID file left by another run prevents the start.
void pidFileRefuseExisting(const char *path) {
    if (path && access(path, F_OK) == 0) {
        dbgLog(S.dbg, dbgLevelInfo, "PID file %s exist", path);
        exit(1);
    }
}

}  // namespace

void tarndPidFileCreate(void) {
    const char *path = S.opts.pidFilePath;
    if (!path) return;
    pidFileRefuseExisting(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        dbgLog(S.dbg, dbgLevelErr, "Create PID file %s ERR", path);
        exit(1);
    }
    char text[24];
    int len = snprintf(text, sizeof text, "%d", int(getpid()));
    bool written = write(fd, text, size_t(len)) == len;
    if (close(fd) != 0) written = false;
    if (!written) {
        // A file without the pid would block every later start.
        unlink(path);
        dbgLog(S.dbg, dbgLevelErr, "Create PID file %s ERR", path);
        exit(1);
    }
}

// Forks one worker at a time and forks a new one whenever the worker ends
// abnormally. Termination signals are blocked except while it sleeps in
// sigsuspend, so a stop cannot slip in between the flag check and the wait.
int tarndSupervisorRun(void) {
    sigset_t blocked, mask;
    sigemptyset(&blocked);
    for (int sig : {SIGCHLD, SIGTERM, SIGQUIT, SIGINT}) sigaddset(&blocked, sig);
    sigprocmask(SIG_BLOCK, &blocked, &mask);

    pid_t waited = -1;
    S.workerPid = -1;
    bool workerAlive = false;
    while (!S.stop) {
        if (waited == S.workerPid) {
            pid_t pid = fork();
            if (pid == 0) workerChild(&mask);
            if (pid < 0) {
                dbgLog(S.dbg, dbgLevelErr, "fork(): %s", strerror(errno));
                sigprocmask(SIG_SETMASK, &mask, nullptr);
                sleep(1);
                sigprocmask(SIG_BLOCK, &blocked, nullptr);
                continue;
            }
            S.workerPid = pid;
            workerAlive = true;
        }
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid == 0 || (pid < 0 && errno == EINTR)) {
            sigsuspend(&mask);
            continue;
        }
        if (pid < 0) {
            // No child at all: the worker is gone without our seeing it.
            waited = S.workerPid;
            workerAlive = false;
            continue;
        }
        waited = pid;
        logChildEnd(pid, status);
        if (pid == S.workerPid) {
            workerAlive = false;
            if (workerEndIsFinal(status)) break;
        }
    }

    if (S.stop) {
        logSignalCaught();
        if (workerAlive) {
            // The worker holds the ports: it must be gone before we are.
            kill(S.workerPid, S.stopSignal);
            int status = 0;
            pid_t pid;
            while ((pid = waitpid(S.workerPid, &status, 0)) < 0 && errno == EINTR) {
            }
            if (pid == S.workerPid) logChildEnd(pid, status);
        }
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    return 0;
}

void tarndEventInit(void) {
    for (const mdModuleEvents &t : MD_MODULE_EVENTS)
        if (mdEventTableRegister(t.module, t.events) < 0)
            dbgLog(S.dbg, dbgLevelErr, "%s: mdEventTableRegister error", "tarndEventInit");
}

// Brings the modules up in a fixed order, runs the event loop until a
// termination signal, then tears the modules down in reverse order. A
// start-up failure ends the worker with status 1.
int tarndWorkerMain(void) {
    const tarndSettings &o = S.opts;

    // Blocks of 128 KiB and more (the control port's request buffers) are
    // mapped on their own and unmapped when freed. glibc would otherwise
    // raise this threshold at the first such free and keep later blocks in
    // the heap, where a buffer given back still counts as resident.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    // 1. Configuration database (ends the worker on failure).
    dbc_init();

    // 2. Configuration document.
    int devicesApart = 0;
    S.config = tarndConfigLoadApart(o.configPath, &devicesApart);
    if (!S.config) {
        dbgLog(S.dbg, dbgLevelErr, "Load Config ERR");
        _exit(1);
    }
    if (devicesApart)
        nsConfigDeviceRowsSet(dbc_dev_each);

    // 3. Event tables.
    tarndEventInit();

    // 4. MQTT layer, then the HTTP client hooks: applications get their
    //    pools as they are made (libcurl is set up with the first), the
    //    application server posts through them.
    mqttEvInit();
    nsRecordHooks hooks{};
    hooks.httpCreate = httpPoolCreate;
    hooks.httpFree = httpApplicationClientFree;
    hooks.moteRemoved = ktrpMoteRemoved;
    nsRecordHooksSet(&hooks);
    appSrvHttpPostSet([](httpClientPool *pool, const char *url, const char *body,
                         const uint8_t devEui[NS_EUI_LEN]) {
        httpRequest(pool, url, body, strlen(body), HTTP_METHOD_POST, appHttpRequestCB, devEui);
        return 0;
    });
    appSrvKtrpSet(appKtrpUplinkHandle, appKtrpDownlinkHandle);

    // 5. Network-server mode: device-session store, network server,
    //    application server, control server.
    if (o.nsMode) {
        dbInit(tarndMoteDbBackupPath());
        nwkSrvInit();
        appSrvInit();
        appSrvApiHandlerSet(apiRequestHandle);
        srvCtrlInit();
    }

    // 6. Multiplexer or gateway bridge.
    if (o.mxMode) {
        MxInit(o.nsMode);
    } else {
        gwBridgeInit(o.nsMode);
    }

    // 7. The modules have read what they need.
    json_object_put(S.config);
    S.config = nullptr;

    // 8. Init callbacks of the framework, then the loop.
    mdListenInitCBRun();
    dbgLog(S.dbg, dbgLevelDebug, "Entering evloopRun");
    evloopTimeoutInit(&S.stopCheck, "tarnd-stop-check", stopCheckCB, nullptr);
    evloopTimeoutRegister(&S.stopCheck, 0, 0);
    evloopRun();
    if (S.stop) logSignalCaught();

    // 9. Teardown in reverse order.
    if (o.mxMode) {
        MxDeinit();
    } else {
        gwBridgeDeinit();
    }
    if (o.nsMode) {
        srvCtrlDeinit();
        nwkSrvClose();
        ktrpDeinit();
        appSrvDeinit();
        dbClose();
    }
    dbc_deinit();
    dbgLog(S.dbg, dbgLevelDebug, "Leaving tarnd executive program");
    return 0;
}

int tarndMain(int argc, char **argv) {
    tarndParseOptions(argc, argv);

    tarndDbgSettings.syslogOn = !S.opts.logToStream;
    tarndDbgSettings.defaultLevel = S.opts.defaultDebugLevel;
    dbgInit1(&tarndDbgSettings);
    S.dbg = dbgModuleGet("tarnd");
    dbgLog(S.dbg, dbgLevelDebug, "Entering main of tarnwick executive program");

    tarndSignalsInit();
    srand(unsigned(time(nullptr)));

    // One process per store: a second one must fail before it touches the
    // working file under the running worker. Held until we (and the worker,
    // which inherits it) are gone; taken before the fork so that the caller
    // sees the refusal in our exit status.
    int storeLock = -1;
    if (S.opts.nsMode && (storeLock = dbLockStore()) < 0) exit(1);

    if (S.opts.foreground) {
        tarndPidFileCreate();
        tarndWorkerMain();
    } else {
        // Checked before the fork too, so that the caller sees the refusal in
        // our exit status; the supervisor writes the file itself.
        pidFileRefuseExisting(S.opts.pidFilePath);
        pid_t pid = fork();
        if (pid < 0) {
            dbgLog(S.dbg, dbgLevelErr, "fork(): %s", strerror(errno));
            exit(1);
        }
        if (pid > 0) exit(0);
        setsid();
        tarndPidFileCreate();
        tarndSupervisorRun();
    }

    if (S.opts.pidFilePath) unlink(S.opts.pidFilePath);
    if (storeLock >= 0) close(storeLock);
    free(S.opts.pidFilePath);
    free(S.opts.moteDbBackupPath);
    S.opts.pidFilePath = S.opts.moteDbBackupPath = nullptr;
    return 0;
}
