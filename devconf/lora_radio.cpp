// The packet forwarder's radio set-up in lora_pkt_fwd: the gateway and beacon
// options of gateway_conf, one sx1301_<n> section per concentrator chip, and
// the region and readable channel lists of freq_plan.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <string>
#include <type_traits>

#include "agent_log.h"
#include "devconf.h"
#include "uci.h"
#include "uci_group.h"
#include "uci_items.h"

namespace {

constexpr const char *kPackage = "lora_pkt_fwd";
constexpr const char *kGateway = "gateway_conf";
constexpr const char *kFreqPlan = "freq_plan";

using devconf::UciGroup;

// Gateway options need their section: a missing one is reported as a
// missing section (2), as a single dotted-path write would.
int commitGateway(UciGroup &g) {
  // The commit still runs when gateway_conf is missing, but its result is dropped and 2 returned.
  // If the package failed to load, commit's own result is returned instead.
  if (g.loaded() && !g.hasSection(kGateway)) {
    g.commit();
    return 2;
  }
  return g.commit();
}

// A missing option reads as 0, and so does text with no leading digits. Negative text wraps
// through strtoul, so "-1" becomes 0xFFFFFFFF.
uint32_t readU32(const uci::Section *s, const std::string &name) {
  const std::string *v = s->get(name);
  return v ? static_cast<uint32_t>(std::strtoul(v->c_str(), nullptr, 10)) : 0;
}

// A missing or non-numeric option reads as 0. On a 64-bit long, the strtol result is narrowed to
// 32 bits.
int32_t readI32(const uci::Section *s, const std::string &name) {
  const std::string *v = s->get(name);
  return v ? static_cast<int32_t>(std::strtol(v->c_str(), nullptr, 10)) : 0;
}

// Yields 1 only for an option whose leading integer is nonzero. A missing option, "0" or
// non-numeric text all give 0.
uint8_t readFlag(const uci::Section *s, const std::string &name) {
  const std::string *v = s->get(name);
  return v && std::atoi(v->c_str()) != 0;
}

// The record is zeroed first, so every option that is absent stays 0 or false. The option names
// match the ones the dev_set_lora_*_conf writers below produce.
void readChip(const uci::Section *s, lora_chip_conf *chip) {
  *chip = {};
  chip->lorawan_public = readFlag(s, "lorawan_public");
  // Each chip has two radios, read from options prefixed "radio_0_" and "radio_1_".
  for (int r = 0; r < 2; ++r) {
    std::string p = "radio_" + std::to_string(r) + "_";
    lora_radio_conf &radio = chip->radio[r];
    radio.enable = readFlag(s, p + "enable");
    radio.freq_hz = readU32(s, p + "freq");
    radio.tx_enable = readFlag(s, p + "tx_enable");
    radio.tx_freq_max = readU32(s, p + "tx_freq_max");
    radio.tx_freq_min = readU32(s, p + "tx_freq_min");
  }
  for (int j = 0; j < LORA_MULTISF_CHANNELS; ++j) {
    std::string p = "chan_multiSF_" + std::to_string(j) + "_";
    chip->multisf[j].enable = readFlag(s, p + "enable");
    chip->multisf[j].radio = static_cast<uint8_t>(readU32(s, p + "radio"));
    chip->multisf[j].if_hz = readI32(s, p + "if");
  }
  chip->lora_std.enable = readFlag(s, "chan_Lora_std_enable");
  // Details of the standard LoRa channel are read only when it is enabled; a disabled channel
  // keeps zeroed fields. The FSK channel below follows the same rule.
  if (chip->lora_std.enable) {
    chip->lora_std.if_hz = readI32(s, "chan_Lora_std_if");
    chip->lora_std.radio = static_cast<uint8_t>(readU32(s, "chan_Lora_std_radio"));
    chip->lora_std.bandwidth = readU32(s, "chan_Lora_std_bandwidth");
    chip->lora_std.spread_factor = readU32(s, "chan_Lora_std_spread_factor");
  }
  chip->fsk.enable = readFlag(s, "chan_FSK_enable");
  if (chip->fsk.enable) {
    chip->fsk.if_hz = readI32(s, "chan_FSK_if");
    chip->fsk.radio = static_cast<uint8_t>(readU32(s, "chan_FSK_radio"));
    chip->fsk.bandwidth = readU32(s, "chan_FSK_bandwidth");
    chip->fsk.datarate = readU32(s, "chan_FSK_datarate");
  }
}

// Writes one option and logs it; a failure stops the chip.
int setLogged(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section, const std::string &name,
              int32_t value) {
  // The option is logged at level 6 before the write, so it appears in the log even when the write
  // fails.
  agent_log(6, "%s=%d\n", name.c_str(), value);
  return UCI_SET_INT32_VAL(ctx, pkg, section, name.c_str(), value);
}

// Writes the options in order; the first failure stops and is returned.
int setAll(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section,
           std::initializer_list<std::pair<std::string, int32_t>> options) {
  // Options are written in list order. Values narrower than int32, such as a uint8_t radio index,
  // are widened before the write.
  for (const auto &[name, value] : options)
    if (int rc = UCI_SET_INT32_VAL(ctx, pkg, section, name.c_str(), value)) return rc;
  return 0;
}

// Converts Hz to MHz, for example 868100000 becomes 868.1.
double mhz(int64_t hz) { return static_cast<double>(hz) / 1e6; }

// The absolute frequency is the radio's centre plus the channel's IF offset, computed in int64 so
// uint32 plus int32 cannot overflow. For example, radio 0 at 867500000 with IF -400000 gives
// 867100000. A radio index other than 0 or 1 has no centre, so the result is the IF alone.
int64_t absolute(const lora_chip_conf *rec, uint8_t radio, int32_t if_hz) {
  return static_cast<int64_t>(radio < 2 ? rec->radio[radio].freq_hz : 0) + if_hz;
}

// Prepares freq_plan, then fills section sx1301_<n> from the record and appends a readable entry
// to the plan's lists for each enabled channel. Each step runs only while rc is still 0. Returns
// 3, after the plan has already been touched, when the chip section is missing.
int writeChip(dc_uci_ctx *ctx, dc_uci_package *pkg, const lora_chip_conf *rec, int n) {
  uci::Context &c = *devconf::uciContextOf(ctx);
  uci::Package *p = c.package(kPackage);
  if (!p->section(kFreqPlan)) {
    std::string made;
    // The section is added unnamed and its generated name is captured in made. Renaming it to
    // freq_plan lets the lookups below find it by name.
    int rc = c.addSection(kPackage, kFreqPlan, &made);
    if (rc == uci::OK) rc = c.rename(kPackage, made, "", kFreqPlan);
    if (rc != uci::OK) return rc;
  }
  const dc_uci_section *plan = uci_find_section(ctx, pkg, kFreqPlan);
  // Only chip 0 clears the freq, lora_std and fsk lists. Writing chips in order 0, 1, … therefore
  // builds one plan covering every chip, while a call for n > 0 alone appends to whatever the
  // lists already hold.
  if (n == 0)
    for (const char *list : {"freq", "lora_std", "fsk"}) UCI_DELETE_OPTION(ctx, pkg, plan, list);
  UCI_SET_STRING_VAL(ctx, pkg, plan, "FSB", "custom");

  std::string name = "sx1301_" + std::to_string(n);
  const uci::Section *raw = p->section(name);
  // A section named sx1301_<n> counts only if its type is sx1301; one of any other type is treated
  // as missing.
  const dc_uci_section *chip = raw && raw->type() == "sx1301" ? uci_find_section(ctx, pkg, name.c_str()) : nullptr;
  if (!chip) {
    agent_log(4, "%s not found, skip\n", name.c_str());
    // Code 3 is kept distinct from a write failure so that dev_set_lora_sx130x_conf still commits
    // the plan changes made above.
    return 3;
  }
  int rc = UCI_SET_INT32_VAL(ctx, pkg, chip, "lorawan_public", rec->lorawan_public ? 1 : 0);
  if (rc == 0)
    rc = UCI_SET_INT32_VAL(ctx, pkg, chip, "disabled", rec->radio[0].enable || rec->radio[1].enable ? 0 : 1);
  for (int r = 0; r < 2 && rc == 0; ++r) rc = dev_set_lora_radio_conf(ctx, pkg, chip, r, &rec->radio[r]);
  char text[64];
  for (int j = 0; j < LORA_MULTISF_CHANNELS && rc == 0; ++j) {
    const lora_multisf_chan_conf &ch = rec->multisf[j];
    rc = dev_set_lora_multisf_chan_conf(ctx, pkg, chip, j, &ch);
    if (rc == 0 && ch.enable) {
      // %g keeps six significant digits, so 867.125 MHz prints as "867.125MHz" but 867.1234 MHz
      // prints as "867.123MHz".
      std::snprintf(text, sizeof text, "%gMHz", mhz(absolute(rec, ch.radio, ch.if_hz)));
      rc = uci_add_list_item(ctx, pkg, plan, "freq", text);
    }
  }
  if (rc == 0) rc = dev_set_lora_std_chan_conf(ctx, pkg, chip, &rec->lora_std);
  if (rc == 0 && rec->lora_std.enable) {
    const lora_std_chan_conf &ch = rec->lora_std;
    // A channel at 868.3 MHz with SF7 and bandwidth 250000 prints as "868.3MHz SF7 BW250".
    std::snprintf(text, sizeof text, "%gMHz SF%d BW%g", mhz(absolute(rec, ch.radio, ch.if_hz)),
                  static_cast<int>(ch.spread_factor), ch.bandwidth / 1000.0);
    rc = uci_add_list_item(ctx, pkg, plan, "lora_std", text);
  }
  if (rc == 0) rc = dev_set_lora_fsk_chan_conf(ctx, pkg, chip, &rec->fsk);
  if (rc == 0 && rec->fsk.enable) {
    const lora_fsk_chan_conf &ch = rec->fsk;
    // A channel at 868.8 MHz with datarate 50000 prints as "868.8MHz 50Kbps".
    std::snprintf(text, sizeof text, "%gMHz %gKbps", mhz(absolute(rec, ch.radio, ch.if_hz)), ch.datarate / 1000.0);
    rc = uci_add_list_item(ctx, pkg, plan, "fsk", text);
  }
  return rc;
}

}  // namespace

extern "C" {

// Returns 1 for a null record; otherwise every write is staged in one group and committed
// together.
int dev_set_lora_gateway_conf(const lora_gateway_conf *rec) {
  if (!rec) return 1;
  UciGroup g(kPackage);
  char text[32];
  // The gateway ID is written as 16 zero-padded lowercase hex digits, so 0x1 becomes
  // "0000000000000001".
  std::snprintf(text, sizeof text, "%016" PRIx64, rec->gateway_id);
  g.set(kGateway, "gateway_ID", text);
  // The address is taken up to its first NUL, or as the whole array if it fills the field with no
  // terminator.
  g.set(kGateway, "server_address", std::string(rec->server_address, strnlen(rec->server_address, sizeof rec->server_address)));
  g.setU32(kGateway, "serv_port_up", rec->serv_port_up);
  g.setU32(kGateway, "serv_port_down", rec->serv_port_down);
  g.setU32(kGateway, "stat_interval", rec->stat_interval);
  g.setBool(kGateway, "fwd_valid_pkt", rec->fwd_valid_pkt);
  g.setBool(kGateway, "fwd_error_pkt", rec->fwd_error_pkt);
  g.setBool(kGateway, "fwd_nocrc_pkt", rec->fwd_nocrc_pkt);
  g.setU32(kGateway, "push_timeout_ms", rec->push_timeout_ms);
  g.setBool(kGateway, "fake_gps", rec->fake_gps);
  g.set(kGateway, "latitude", uci_fmt_float(text, sizeof text, rec->latitude));
  g.set(kGateway, "longitude", uci_fmt_float(text, sizeof text, rec->longitude));
  g.setI32(kGateway, "altitude", rec->altitude);
  return commitGateway(g);
}

// Returns 0 in every case, including a null record or a missing gateway_conf. Only fields whose
// options are present are overwritten, so the caller's prior values remain for any absent option.
int dev_get_lora_beacon_conf(lora_beacon_conf *rec) {
  if (!rec) return 0;
  uci::Context c;
  uci::Ptr ptr;
  const uci::Section *s = c.lookup(ptr, "lora_pkt_fwd.gateway_conf") == uci::OK ? ptr.s : nullptr;
  if (!s) return 0;
  // The strtoul result is cast to each field's own type. remove_reference_t is needed because
  // decltype of the reference parameter is a reference type.
  auto read = [s](const char *name, auto &field) {
    if (const std::string *v = s->get(name))
      field = static_cast<std::remove_reference_t<decltype(field)>>(std::strtoul(v->c_str(), nullptr, 10));
  };
  read("beacon_period", rec->period);
  read("beacon_freq_hz", rec->freq_hz);
  read("beacon_freq_nb", rec->freq_nb);
  read("beacon_freq_step", rec->freq_step);
  read("beacon_bw_hz", rec->bw_hz);
  read("beacon_datarate", rec->datarate);
  read("beacon_power", rec->power);
  return 0;
}

// Returns 1 for a null record. Otherwise the beacon options are staged in one group, and
// commitGateway reports 2 if the gateway section is missing.
int dev_set_lora_beacon_conf(const lora_beacon_conf *rec) {
  if (!rec) return 1;
  UciGroup g(kPackage);
  g.setU32(kGateway, "beacon_period", rec->period);
  g.setU32(kGateway, "beacon_freq_hz", rec->freq_hz);
  g.setU32(kGateway, "beacon_freq_nb", rec->freq_nb);
  g.setU32(kGateway, "beacon_freq_step", rec->freq_step);
  g.setU32(kGateway, "beacon_datarate", rec->datarate);
  g.setU32(kGateway, "beacon_bw_hz", rec->bw_hz);
  g.setU32(kGateway, "beacon_power", rec->power);
  g.setU32(kGateway, "beacon_infodesc", rec->infodesc);
  return commitGateway(g);
}

// count_out is zeroed first, so a failure reports no chips. Only a failed context open returns 2;
// a null recs or a failed load returns 0 with a count of 0.
int dev_get_lora_sx130x_conf(lora_chip_conf *recs, int *count_out) {
  if (count_out) *count_out = 0;
  dc_uci_ctx *ctx = nullptr;
  if (uci_open_context(&ctx) != 0) return 2;
  uci::Context &c = *devconf::uciContextOf(ctx);
  uci::Package *p = nullptr;
  int count = 0;
  if (recs && c.load(kPackage, &p) == uci::OK) {
    for (const auto &s : p->sections()) {
      // Only sx1301 sections are read, in file order. Once LORA_CHIPS_MAX are stored the rest are
      // skipped, so recs must hold LORA_CHIPS_MAX entries.
      if (s.type() != "sx1301" || count == LORA_CHIPS_MAX) continue;
      readChip(&s, &recs[count++]);
    }
    // The package is unloaded only on the path where the load succeeded.
    c.unload(kPackage);
  }
  uci_close_context(&ctx);
  if (count_out) *count_out = count;
  return 0;
}

// Returns 2 for a null name. The freq_plan section is created if absent before its region option
// is set.
int dev_set_lora_region(const char *name) {
  if (!name) return 2;
  UciGroup g(kPackage);
  g.ensureSection(kFreqPlan, kFreqPlan);
  g.set(kFreqPlan, "region", name);
  return g.commit();
}

// Each call opens and closes its own context and reloads the package. A null record, a failed open
// or a failed load all return 2.
int dev_set_lora_sx130x_conf(const lora_chip_conf *rec, int n) {
  if (!rec) return 2;
  dc_uci_ctx *ctx = nullptr;
  if (uci_open_context(&ctx) != 0) return 2;
  dc_uci_package *pkg = nullptr;
  if (uci_load_package(ctx, kPackage, &pkg) != 0) {
    uci_close_context(&ctx);
    return 2;
  }
  int rc = writeChip(ctx, pkg, rec, n);
  // A missing chip section still leaves the plan's lists as chip 0 started
  // them; a failed write leaves nothing.
  if (rc == 0 || rc == 3) {
    // The results of the save and commit are not checked; rc from writeChip is returned as it was.
    uci_save_package(ctx, pkg);
    uci_commit_package(ctx, pkg);
  }
  uci_unload_package(ctx, pkg);
  uci_close_context(&ctx);
  return rc;
}

// Returns 2 for a null radio or an index outside 0..1.
int dev_set_lora_radio_conf(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section, int r,
                            const lora_radio_conf *radio) {
  if (!radio || r < 0 || r > 1) return 2;
  std::string p = "radio_" + std::to_string(r) + "_";
  int rc = setLogged(ctx, pkg, section, p + "enable", radio->enable ? 1 : 0);
  // When the radio is off, only the enable option is written; its freq and tx options keep their
  // earlier values.
  if (rc || !radio->enable) return rc;
  rc = setLogged(ctx, pkg, section, p + "freq", static_cast<int32_t>(radio->freq_hz));
  if (rc == 0) rc = setLogged(ctx, pkg, section, p + "tx_enable", radio->tx_enable ? 1 : 0);
  // The TX range is written only when TX is enabled.
  if (rc || !radio->tx_enable) return rc;
  rc = setLogged(ctx, pkg, section, p + "tx_freq_min", static_cast<int32_t>(radio->tx_freq_min));
  if (rc == 0) rc = setLogged(ctx, pkg, section, p + "tx_freq_max", static_cast<int32_t>(radio->tx_freq_max));
  return rc;
}

// j goes into the option name unchecked; writeChip passes 0 to LORA_MULTISF_CHANNELS - 1.
int dev_set_lora_multisf_chan_conf(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section, int j,
                                   const lora_multisf_chan_conf *chan) {
  if (!chan) return 2;
  std::string p = "chan_multiSF_" + std::to_string(j) + "_";
  return setAll(ctx, pkg, section, {{p + "enable", chan->enable ? 1 : 0}, {p + "radio", chan->radio}, {p + "if", chan->if_hz}});
}

// All five options are written even when the channel is disabled, although readChip reads the
// details back only when it is enabled.
int dev_set_lora_std_chan_conf(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section,
                               const lora_std_chan_conf *chan) {
  if (!chan) return 2;
  return setAll(ctx, pkg, section,
                {{"chan_Lora_std_enable", chan->enable ? 1 : 0},
                 {"chan_Lora_std_radio", chan->radio},
                 {"chan_Lora_std_if", chan->if_hz},
                 {"chan_Lora_std_bandwidth", static_cast<int32_t>(chan->bandwidth)},
                 {"chan_Lora_std_spread_factor", static_cast<int32_t>(chan->spread_factor)}});
}

// As with the standard channel, all five FSK options are written whatever the enable flag, and the
// first failure is returned.
int dev_set_lora_fsk_chan_conf(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section,
                               const lora_fsk_chan_conf *chan) {
  if (!chan) return 2;
  return setAll(ctx, pkg, section,
                {{"chan_FSK_enable", chan->enable ? 1 : 0},
                 {"chan_FSK_radio", chan->radio},
                 {"chan_FSK_if", chan->if_hz},
                 {"chan_FSK_bandwidth", static_cast<int32_t>(chan->bandwidth)},
                 {"chan_FSK_datarate", static_cast<int32_t>(chan->datarate)}});
}

}  // extern "C"
