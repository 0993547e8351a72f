// pktfwd-peer: the test packet forwarder as a scriptable program.
//
//   pktfwd-peer [--server HOST:PORT] [--eui HEX16] [--txack-error TEXT|off|bare]
//               [--keepalive MS] [--script FILE]
//
// Reads one command per line (from FILE or standard input) and prints one
// result line per command:
//   pull [timeout=MS]                  -> "pull_ack TOKEN" | "timeout pull_ack"
//   push JSON                          -> "push_ack TOKEN" | "timeout push_ack"
//   rxpk data=HEX [tmst= freq= datr= codr= modu= stat= chan= rfch= rssi= lsnr=
//        time= tmms= size= timeout=MS] -> as push
//   stat [rxnb= rxok= dwnb= txnb= lati= long= alti= gps= utc=]  -> as push
//   pullresp [timeout=MS]              -> "txpk token=.. imme=.. tmst=|tmms=.. freq=.. rfch=..
//                                          powe=.. modu=.. datr=.. codr=.. ipol=.. size=.. data=HEX"
//                                         then "txpk_json TEXT" | "timeout pullresp"
//   txack-error TEXT|off|bare          -> "ok"
//   raw-up HEX, raw-down HEX           -> "ok"
//   quiet MS                           -> "quiet" | "noisy"
//   rebind-down                        -> "down_port PORT"
//   sleep MS                           -> "ok"
// and, as a LoRaWAN 1.0.x device behind this forwarder:
//   join deveui=HEX16 joineui=HEX16 appkey=HEX32 [devnonce=N] [timeout=MS]
//                                      -> "joined devaddr=HEX8" | "timeout join" | "error join accept"
//   uplink fport=N data=HEX [fcnt=N] [confirmed=1] [devaddr=HEX8 nwkskey=HEX32 appskey=HEX32]
//                                      -> as push; the session of the last join, or the ABP
//                                         session given; fcnt counts on from the last one
// Protocol violations found in the server's datagrams are printed as
// "protocol-error TEXT" at the end. Exit status 0 only when every wait
// succeeded and no violation was seen.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "lwdevice.h"
#include "pktfwd_peer.h"

using namespace pktfwd;

namespace {

std::map<std::string, std::string> kv(std::istringstream &in) {
    std::map<std::string, std::string> m;
    std::string w;
    while (in >> w) {
        auto eq = w.find('=');
        if (eq != std::string::npos) m[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return m;
}

int num(const std::map<std::string, std::string> &m, const char *k, int def) {
    auto it = m.find(k);
    return it == m.end() ? def : int(strtol(it->second.c_str(), nullptr, 0));
}

[[noreturn]] void usage() {
    fprintf(stderr, "usage: pktfwd-peer [--server HOST:PORT] [--eui HEX16] [--txack-error TEXT|off|bare] "
                    "[--keepalive MS] [--script FILE]\n");
    exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    std::string script;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage();
        std::string v = argv[++i];
        if (a == "--server") {
            auto c = v.rfind(':');
            if (c == std::string::npos) usage();
            opt.host = v.substr(0, c);
            opt.port = uint16_t(atoi(v.c_str() + c + 1));
        } else if (a == "--eui") {
            opt.eui = strtoull(v.c_str(), nullptr, 16);
        } else if (a == "--txack-error") {
            opt.txAckError = v == "off" ? std::nullopt : std::optional<std::string>(v == "bare" ? "" : v);
        } else if (a == "--keepalive") {
            opt.keepaliveMs = atoi(v.c_str());
        } else if (a == "--script") {
            script = v;
        } else {
            usage();
        }
    }
    std::ifstream file;
    if (!script.empty()) {
        file.open(script);
        if (!file) {
            fprintf(stderr, "pktfwd-peer: cannot open %s\n", script.c_str());
            return 2;
        }
    }
    std::istream &in = script.empty() ? std::cin : file;

    Peer peer(opt);
    bool ok = true;
    lwtest::Device dev;
    uint32_t nextFcnt = 0;
    // Hex text into a fixed-size key or EUI (EUIs are written most significant byte first).
    auto fill = [](const std::string &text, uint8_t *outBytes, size_t n, bool reverse) {
        auto b = unhex(text);
        if (!b || b->size() != n) return false;
        for (size_t i = 0; i < n; i++) outBytes[i] = (*b)[reverse ? n - 1 - i : i];
        return true;
    };
    std::string line;
    auto out = [](const std::string &s) { std::cout << s << std::endl; };
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string cmd;
        if (!(ls >> cmd) || cmd[0] == '#') continue;
        if (cmd == "pull") {
            auto m = kv(ls);
            uint16_t tok = peer.pullData();
            bool got = peer.waitPullAck(tok, num(m, "timeout", 1000));
            out(got ? "pull_ack " + std::to_string(tok) : "timeout pull_ack");
            ok &= got;
        } else if (cmd == "push" || cmd == "rxpk" || cmd == "stat") {
            uint16_t tok;
            int timeout = 1000;
            if (cmd == "push") {
                std::string json;
                std::getline(ls >> std::ws, json);
                tok = peer.pushData(json);
            } else if (cmd == "rxpk") {
                auto m = kv(ls);
                Rxpk p;
                auto hexData = unhex(m["data"]);
                if (!hexData) {
                    out("error bad data hex");
                    ok = false;
                    continue;
                }
                p.phy = *hexData;
                if (m.count("tmst")) p.tmst = uint32_t(strtoul(m["tmst"].c_str(), nullptr, 0));
                if (m.count("freq")) p.freq = atof(m["freq"].c_str());
                if (m.count("datr")) p.datr = m["datr"];
                if (m.count("codr")) p.codr = m["codr"];
                if (m.count("modu")) p.modu = m["modu"];
                if (m.count("time")) p.time = m["time"];
                if (m.count("rssi")) p.rssi = atof(m["rssi"].c_str());
                if (m.count("lsnr")) p.lsnr = atof(m["lsnr"].c_str());
                if (m.count("tmms")) p.tmms = strtoull(m["tmms"].c_str(), nullptr, 0);
                if (m.count("size")) p.size = atol(m["size"].c_str());
                p.stat = num(m, "stat", p.stat);
                p.chan = num(m, "chan", p.chan);
                p.rfch = num(m, "rfch", p.rfch);
                timeout = num(m, "timeout", timeout);
                tok = peer.pushRxpk({p});
            } else {
                auto m = kv(ls);
                Stat s;
                s.rxnb = uint32_t(num(m, "rxnb", 0));
                s.rxok = uint32_t(num(m, "rxok", 0));
                s.dwnb = uint32_t(num(m, "dwnb", 0));
                s.txnb = uint32_t(num(m, "txnb", 0));
                if (m.count("lati")) s.lati = atof(m["lati"].c_str());
                if (m.count("long")) s.lon = atof(m["long"].c_str());
                if (m.count("alti")) s.alti = atoi(m["alti"].c_str());
                if (m.count("gps")) s.gps = uint32_t(strtoul(m["gps"].c_str(), nullptr, 0));
                if (m.count("utc")) s.utc = uint32_t(strtoul(m["utc"].c_str(), nullptr, 0));
                timeout = num(m, "timeout", timeout);
                tok = peer.pushStat(s);
            }
            bool got = peer.waitPushAck(tok, timeout);
            out(got ? "push_ack " + std::to_string(tok) : "timeout push_ack");
            ok &= got;
        } else if (cmd == "pullresp") {
            auto m = kv(ls);
            auto t = peer.waitPullResp(num(m, "timeout", 1000));
            if (!t) {
                out("timeout pullresp");
                ok = false;
                continue;
            }
            std::ostringstream o;
            o << "txpk token=" << t->token() << " imme=" << t->imme;
            if (t->tmst) o << " tmst=" << *t->tmst;
            if (t->tmms) o << " tmms=" << *t->tmms;
            char f[32];
            snprintf(f, sizeof f, "%.6f", t->freq);
            o << " freq=" << f << " rfch=" << t->rfch << " powe=" << t->powe << " modu=" << t->modu
              << " datr=" << t->datr << " codr=" << t->codr << " ipol=" << t->ipol << " size=" << t->size
              << " data=" << hex(t->data);
            out(o.str());
            out("txpk_json " + t->json);
        } else if (cmd == "join") {
            auto m = kv(ls);
            if (!fill(m["deveui"], dev.devEui.data(), 8, true) || !fill(m["joineui"], dev.joinEui.data(), 8, true) ||
                !fill(m["appkey"], dev.appKey.data(), 16, false)) {
                out("error join needs deveui= joineui= appkey=");
                ok = false;
                continue;
            }
            // A DevNonce the server saw before is refused: a fresh one unless given.
            uint16_t nonce = m.count("devnonce") ? uint16_t(strtoul(m["devnonce"].c_str(), nullptr, 0))
                                                 : uint16_t(getpid() ^ time(nullptr) ^ (time(nullptr) >> 16));
            Rxpk p;
            p.phy = dev.joinRequest(nonce);
            p.tmst = uint32_t(time(nullptr)) * 1000000u;
            if (!peer.waitPushAck(peer.pushRxpk({p}), 1000)) {
                out("timeout push_ack");
                ok = false;
                continue;
            }
            auto t = peer.waitPullResp(num(m, "timeout", 7000));
            if (!t) {
                out("timeout join");
                ok = false;
                continue;
            }
            auto ja = dev.acceptJoin(t->data, nonce);
            if (!ja || !ja->micOk) {
                out("error join accept");
                ok = false;
                continue;
            }
            nextFcnt = 0;
            char addr[9];
            snprintf(addr, sizeof addr, "%08x", dev.devAddr);
            out(std::string("joined devaddr=") + addr);
        } else if (cmd == "uplink") {
            auto m = kv(ls);
            if (m.count("devaddr")) {
                dev.devAddr = uint32_t(strtoul(m["devaddr"].c_str(), nullptr, 16));
                if (!fill(m["nwkskey"], dev.nwkSKey.data(), 16, false) ||
                    !fill(m["appskey"], dev.appSKey.data(), 16, false)) {
                    out("error uplink needs nwkskey= appskey= with devaddr=");
                    ok = false;
                    continue;
                }
            }
            auto data = unhex(m["data"]);
            if (!data || !dev.devAddr) {
                out(data ? "error no session: join first or give devaddr=" : "error bad data hex");
                ok = false;
                continue;
            }
            if (m.count("fcnt")) nextFcnt = uint32_t(strtoul(m["fcnt"].c_str(), nullptr, 0));
            Rxpk p;
            p.phy = dev.uplink(num(m, "confirmed", 0) != 0, nextFcnt++, {}, uint8_t(num(m, "fport", 1)), *data);
            p.tmst = uint32_t(time(nullptr)) * 1000000u;
            uint16_t tok = peer.pushRxpk({p});
            bool got = peer.waitPushAck(tok, num(m, "timeout", 1000));
            out(got ? "push_ack " + std::to_string(tok) : "timeout push_ack");
            ok &= got;
        } else if (cmd == "txack-error") {
            std::string v;
            ls >> v;
            peer.setTxAckError(v == "off" ? std::nullopt : std::optional<std::string>(v == "bare" ? "" : v));
            out("ok");
        } else if (cmd == "raw-up" || cmd == "raw-down") {
            std::string h;
            ls >> h;
            auto b = unhex(h);
            if (!b) {
                out("error bad hex");
                ok = false;
                continue;
            }
            cmd == "raw-up" ? peer.sendUp(*b) : peer.sendDown(*b);
            out("ok");
        } else if (cmd == "quiet") {
            int ms = 500;
            ls >> ms;
            bool q = peer.quiet(ms);
            out(q ? "quiet" : "noisy");
            ok &= q;
        } else if (cmd == "rebind-down") {
            peer.rebindDown();
            out("down_port " + std::to_string(peer.downPort()));
        } else if (cmd == "sleep") {
            int ms = 0;
            ls >> ms;
            usleep(useconds_t(ms) * 1000);
            out("ok");
        } else {
            out("error unknown command " + cmd);
            ok = false;
        }
    }
    for (auto &e : peer.errors()) out("protocol-error " + e);
    return ok && peer.errors().empty() ? 0 : 1;
}
