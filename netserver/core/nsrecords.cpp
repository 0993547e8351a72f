// Network-server records: indexes, lookups and change operations.
#include "nsrecords.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbg.h"
#include "lwshared.h"
#include "motedb.h"
#include "safe.h"

namespace {

// Chains of records hashed by a key; the buckets double whenever the
// records outnumber them, so a lookup stays O(1) at any number of devices.
struct moteIndex {
  // Starts at NS_HASH_SIZE buckets; each bucket heads an intrusive chain linked through the
  // record's own next and prev fields.
  std::vector<nsMote *> buckets = std::vector<nsMote *>(NS_HASH_SIZE);
  unsigned bits = 8;  // log2 of the bucket count
  // Records in the index, compared with the bucket count to decide when to double.
  uint32_t count = 0;
};

// All module state lives in the single instance S below, so every function here reads and writes
// the same indexes and lists.
struct nsRecordsState {
  dbgModule *dbg;
  moteIndex byEui;
  moteIndex byAddr;     // online devices
  nsApplication *apps;
  nsMcastGroup *groups;
  uint32_t moteCount;
  uint8_t networkId;
  const lwMacParams *macParams;
  nsRecordHooks hooks;
  // While set, NsAddMote only indexes new devices and defers their restore and session start to
  // nsMotesLoadEnd.
  bool loading;                  // between nsMotesLoadBegin and nsMotesLoadEnd
  std::vector<nsMote *> loaded;  // added since, in order
};

nsRecordsState S;

// The debug module is fetched on first use and cached for every later log call.
dbgModule *dbg()
{
  if (!S.dbg)
    S.dbg = dbgModuleGet("nwkSrv");
  return S.dbg;
}


// Timers of a new record may be armed before their owner set a handler.
void nsTimerIdle(void *) {}

// Intrusive doubly linked list helpers (head insertion).
template <typename T>
void listPush(T *&head, T *rec, T *T::*next, T *T::*prev)
{
  // The record becomes the new head: its prev is cleared and the old head, if any, points back to
  // it.
  rec->*prev = nullptr;
  rec->*next = head;
  if (head)
    head->*prev = rec;
  head = rec;
}

template <typename T>
void listUnlink(T *&head, T *rec, T *T::*next, T *T::*prev)
{
  // A record with no prev is treated as the head only when it really is the head, so unlinking a
  // record that is in no list leaves the head untouched.
  if (rec->*prev)
    (rec->*prev)->*next = rec->*next;
  else if (head == rec)
    head = rec->*next;
  if (rec->*next)
    (rec->*next)->*prev = rec->*prev;
  rec->*next = rec->*prev = nullptr;
}

// Multiplicative hashing: the top bits of the product mix every key bit,
// so sequential EUIs and addresses spread evenly.
size_t euiHash(const uint8_t *eui, unsigned bits)
{
  // The key's first 8 bytes are read as one 64-bit value; shifting the product right by 64 - bits
  // keeps its top bits, giving a bucket in [0, 2^bits).
  uint64_t v;
  memcpy(&v, eui, sizeof v);
  return size_t((v * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

size_t addrHash(uint32_t addr, unsigned bits)
{
  // Same scheme as euiHash with the 32-bit address widened to 64 bits, so the bucket is again the
  // top `bits` bits of the product.
  return size_t((uint64_t(addr) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

nsMote *&euiChain(const uint8_t *eui) { return S.byEui.buckets[euiHash(eui, S.byEui.bits)]; }
nsMote *&addrChain(uint32_t addr) { return S.byAddr.buckets[addrHash(addr, S.byAddr.bits)]; }

// Doubles the buckets once the records outnumber them.
void indexGrow(moteIndex &ix, nsMote *nsMote::*next, nsMote *nsMote::*prev,
               size_t (*hash)(const nsMote *, unsigned))
{
  // Growth happens only once count exceeds the bucket count. With 256 buckets, adding record 257
  // moves everything into 512 buckets and bits goes from 8 to 9.
  if (ix.count <= ix.buckets.size())
    return;
  std::vector<nsMote *> old(ix.buckets.size() * 2);
  old.swap(ix.buckets);
  ix.bits++;
  for (nsMote *head : old) {
    for (nsMote *m = head; m;) {
      // The next link is saved before listPush overwrites it with the new bucket's head.
      nsMote *after = m->*next;
      listPush(ix.buckets[hash(m, ix.bits)], m, next, prev);
      m = after;
    }
  }
}

size_t moteEuiHash(const nsMote *m, unsigned bits) { return euiHash(m->cfg.devEui, bits); }
size_t moteAddrHash(const nsMote *m, unsigned bits) { return addrHash(m->devAddr, bits); }

// The new record is pushed first and growth checked after, so indexGrow rehashes it together with
// the rest.
void euiIndexAdd(nsMote *m)
{
  listPush(euiChain(m->cfg.devEui), m, &nsMote::euiNext, &nsMote::euiPrev);
  S.byEui.count++;
  indexGrow(S.byEui, &nsMote::euiNext, &nsMote::euiPrev, moteEuiHash);
}

// Removal never shrinks the buckets; the count only drops.
void euiIndexRemove(nsMote *m)
{
  listUnlink(euiChain(m->cfg.devEui), m, &nsMote::euiNext, &nsMote::euiPrev);
  S.byEui.count--;
}

void addrIndexAdd(nsMote *m)
{
  listPush(addrChain(m->devAddr), m, &nsMote::addrNext, &nsMote::addrPrev);
  S.byAddr.count++;
  indexGrow(S.byAddr, &nsMote::addrNext, &nsMote::addrPrev, moteAddrHash);
}

void addrIndexRemove(nsMote *m)
{
  listUnlink(addrChain(m->devAddr), m, &nsMote::addrNext, &nsMote::addrPrev);
  S.byAddr.count--;
}

// Two different applications conflict on an equal EUI only if at least one has auto-add. Comparing
// a record with itself never conflicts, because their ids are equal.
bool appEuiConflict(const nsApplication *rec, const nsApplication *other)
{
  return other->id != rec->id && (rec->autoAdd || other->autoAdd) &&
         memcmp(other->eui, rec->eui, NS_EUI_LEN) == 0;
}

// An application EUI held by another application while either has auto-add.
bool appEuiTaken(const nsApplication *rec)
{
  for (nsApplication *a = S.apps; a; a = a->next)
    if (appEuiConflict(rec, a))
      return true;
  return false;
}

void appHttpCreate(nsApplication *app)
{
  if (app->intgr.http.enable && S.hooks.httpCreate)
    app->http = S.hooks.httpCreate(app, app->intgr.http.maxConnection, app->intgr.http.maxQueue);
}

void appHttpDrop(nsApplication *app)
{
  if (app->http && S.hooks.httpFree)
    S.hooks.httpFree(app->http);
  app->http = nullptr;
}

// Keeps at most max - 1 bytes of `text`; nothing for an empty one.
void textSet(nsText *t, const char *text, size_t max)
{
  // Any earlier text is freed first, so name and desc never leak. For example, max 4 with "hello"
  // keeps "hel" and max 0 leaves no text at all.
  free(t->heap);
  t->heap = nullptr;
  size_t n = max ? strnlen(text, max - 1) : 0;
  if (n) {
    t->heap = static_cast<char *>(safe_malloc(n + 1));
    memcpy(t->heap, text, n);
    t->heap[n] = '\0';
  }
}

void moteFree(nsMote *mote)
{
  // A record still waiting for nsMotesLoadEnd is dropped from the pending list so that loop never
  // reaches freed memory.
  if (mote->storeLoading)
    std::erase(S.loaded, mote);
  // Timers are cancelled before the delete because each one was armed with this record as its
  // argument.
  evloopTimeoutCancel(&mote->gatherTimer);
  evloopTimeoutCancel(&mote->appDlGatherTimer);
  if (nsMoteRare *r = mote->rare) {
    evloopTimeoutCancel(&r->classBTimer);
    evloopTimeoutCancel(&r->liveFrameTimer);
    evloopTimeoutCancel(&r->classCFallbackTimer);
  }
  nsDlQueueClear(&mote->dlQueue);
  nsMoteGatherFree(mote);
  nsMoteLiveFramesFree(mote);
  dbMoteForget(mote);
  delete mote->rare;
  textSet(&mote->cfg.name, "", 0);
  textSet(&mote->cfg.desc, "", 0);
  // Name and desc were released above through textSet with an empty text, so only the record
  // itself is left to free.
  delete mote;
}

void mcastFree(nsMcastGroup *group)
{
  evloopTimeoutCancel(&group->classBTimer);
  nsDlQueueClear(&group->dlQueue);
  delete group;
}

// The stored ABP identity equals the configured one (or nothing is stored).
bool abpStoredMatches(const nsMote *stored, const nsMote *mote)
{
  // With no stored address there is nothing to compare, so the restored counters are kept.
  if (nsDevAddrIsNone(stored->devAddr))
    return true;
  return stored->devAddr == mote->cfg.abpDevAddr &&
         memcmp(stored->nwkSKey, mote->cfg.abpNwkSKey, NS_KEY_LEN) == 0 &&
         memcmp(stored->appSKey, mote->cfg.abpAppSKey, NS_KEY_LEN) == 0;
}

bool devAddrInUse(uint32_t addr, const nsMote *except)
{
  // The chain may also hold records of other addresses that share the bucket, so each address is
  // compared. Multicast group addresses count as taken too.
  for (nsMote *m = addrChain(addr); m; m = m->addrNext)
    if (m != except && m->devAddr == addr)
      return true;
  return nsMcastGroupGetByDevAddr(addr) != nullptr;
}

}  // namespace

void nsMoteLiveFramesFree(nsMote *mote)
{
  // Frames live only in the lazily created rare part; a device without one has none to free.
  nsMoteRare *r = mote->rare;
  if (!r)
    return;
  for (nsLiveFrame *f = r->liveHead; f;) {
    nsLiveFrame *next = f->next;
    free(f->text);
    delete f;
    f = next;
  }
  r->liveHead = r->liveTail = nullptr;
  r->liveCount = 0;
}

nsMoteRare *nsMoteRareGet(nsMote *mote)
{
  if (mote->rare)
    return mote->rare;
  // The rare part is created on first request and its timers are set up with the no-op handler, so
  // moteFree can cancel them even if no owner ever armed them.
  nsMoteRare *r = mote->rare = new nsMoteRare{};
  evloopTimeoutInit(&r->classBTimer, "classB tx resche timer", nsTimerIdle, mote);
  evloopTimeoutInit(&r->liveFrameTimer, "mote liveframe collect timer", nsTimerIdle, mote);
  evloopTimeoutInit(&r->classCFallbackTimer, "shedule tx fallback timer", nsTimerIdle, mote);
  return r;
}


// ---------------------------------------------------------------------------
// Module life
// ---------------------------------------------------------------------------
void nsRecordHooksSet(const nsRecordHooks *hooks)
{
  // Only hooks set in the argument replace the current ones; a null member keeps the previous hook
  // rather than clearing it.
  if (!hooks)
    return;
  if (hooks->moteInit)
    S.hooks.moteInit = hooks->moteInit;

  if (hooks->httpCreate)
    S.hooks.httpCreate = hooks->httpCreate;
  if (hooks->httpFree)
    S.hooks.httpFree = hooks->httpFree;
  if (hooks->autoAddStore)
    S.hooks.autoAddStore = hooks->autoAddStore;
  if (hooks->moteRemoved)
    S.hooks.moteRemoved = hooks->moteRemoved;
}

void nsRecordsInit()
{
  // Every device is in the EUI index, so walking its buckets frees each one. No removal hook runs
  // and the store is not touched.
  for (nsMote *head : S.byEui.buckets) {
    for (nsMote *m = head; m;) {
      nsMote *next = m->euiNext;
      moteFree(m);
      m = next;
    }
  }
  for (nsApplication *a = S.apps; a;) {
    nsApplication *next = a->next;
    appHttpDrop(a);
    delete a;
    a = next;
  }
  for (nsMcastGroup *g = S.groups; g;) {
    nsMcastGroup *next = g->next;
    mcastFree(g);
    g = next;
  }
  // Indexes are rebuilt empty only after every record has been freed through them.
  S.byEui = moteIndex{};
  S.byAddr = moteIndex{};
  S.apps = nullptr;
  S.groups = nullptr;
  S.moteCount = 0;
  S.loading = false;
  S.loaded.clear();
  dbg();
}

// Only the low 7 bits are kept, so nsDevAddrAlloc's shift by 25 stays within 32 bits.
void nsRecordsNetworkIdSet(uint8_t networkId) { S.networkId = networkId & 0x7F; }
void nsRecordsMacParamsSet(const lwMacParams *params) { S.macParams = params; }

// ---------------------------------------------------------------------------
// Lookups and iterators
// ---------------------------------------------------------------------------
nsMote *nsMoteGetByDevEui(const uint8_t devEui[NS_EUI_LEN])
{
  // Only the bucket's chain is scanned, and a full EUI comparison settles any bucket collision.
  for (nsMote *m = euiChain(devEui); m; m = m->euiNext)
    if (memcmp(m->cfg.devEui, devEui, NS_EUI_LEN) == 0)
      return m;
  return nullptr;
}

nsMote *nsMoteGetByDevAddr(uint32_t devAddr)
{
  // Only online devices are returned.
  for (nsMote *m = addrChain(devAddr); m; m = m->addrNext)
    if (m->online && m->devAddr == devAddr)
      return m;
  return nullptr;
}

nsApplication *nsApplicationGetById(uint32_t id)
{
  for (nsApplication *a = S.apps; a; a = a->next)
    if (a->id == id)
      return a;
  return nullptr;
}

nsApplication *nsApplicationGetByEui(const uint8_t eui[NS_EUI_LEN])
{
  for (nsApplication *a = S.apps; a; a = a->next)
    if (memcmp(a->eui, eui, NS_EUI_LEN) == 0)
      return a;
  return nullptr;
}

nsApplication *nsApplicationGetByName(const char *name)
{
  if (!name)
    return nullptr;
  // Names are compared up to NS_NAME_LEN bytes, so a stored name without a terminator is still
  // bounded.
  for (nsApplication *a = S.apps; a; a = a->next)
    if (strncmp(a->name, name, NS_NAME_LEN) == 0)
      return a;
  return nullptr;
}

nsMcastGroup *nsMcastGroupGetById(uint32_t id)
{
  for (nsMcastGroup *g = S.groups; g; g = g->next)
    if (g->id == id)
      return g;
  return nullptr;
}

nsMcastGroup *nsMcastGroupGetByDevAddr(uint32_t devAddr)
{
  for (nsMcastGroup *g = S.groups; g; g = g->next)
    if (g->devAddr == devAddr)
      return g;
  return nullptr;
}

nsMcastGroup *nsMcastGroupGetByName(const char *name)
{
  if (!name)
    return nullptr;
  for (nsMcastGroup *g = S.groups; g; g = g->next)
    if (strncmp(g->name, name, NS_NAME_LEN) == 0)
      return g;
  return nullptr;
}

void nsApplicationForEach(nsApplicationCb cb, void *arg)
{
  for (nsApplication *a = S.apps; a;) {
    // Next is read before the callback runs, so the callback may remove the application it is
    // given.
    nsApplication *next = a->next;
    cb(a, arg);
    a = next;
  }
}

void nsMoteForEach(nsMoteCb cb, void *arg)
{
  // By position: a record the callback adds may reallocate the buckets.
  for (size_t i = 0; i < S.byEui.buckets.size(); i++) {
    for (nsMote *m = S.byEui.buckets[i]; m;) {
      // As in the other iterators, the saved next lets the callback remove the device it was
      // handed.
      nsMote *next = m->euiNext;
      cb(m, arg);
      m = next;
    }
  }
}

void nsAppMoteForEach(uint32_t appId, nsMoteCb cb, void *arg)
{
  nsApplication *app = nsApplicationGetById(appId);
  if (!app)
    return;
  // An unknown application id means no calls at all.
  for (nsMote *m = app->motes; m;) {
    nsMote *next = m->appNext;
    cb(m, arg);
    m = next;
  }
}

void nsMcastGroupForEach(nsMcastGroupCb cb, void *arg)
{
  for (nsMcastGroup *g = S.groups; g;) {
    nsMcastGroup *next = g->next;
    cb(g, arg);
    g = next;
  }
}

uint32_t nsMoteCount() { return S.moteCount; }

// ---------------------------------------------------------------------------
// Applications
// ---------------------------------------------------------------------------
nsApplication *nsApplicationAdd(const nsApplication *rec)
{
  uint32_t id = rec->id;
  // An id of 0 asks for the lowest free id from 1 to NS_APP_ID_MAX; with ids 1, 2 and 4 in use the
  // new application gets 3.
  if (id == 0) {
    for (uint32_t cand = 1; cand <= NS_APP_ID_MAX && !id; cand++)
      if (!nsApplicationGetById(cand))
        id = cand;
    if (!id) {
      dbgLog(dbg(), 0, "GenApplicationID ERROR");
      return nullptr;
    }
  } else if (nsApplicationGetById(id)) {
    dbgLog(dbg(), 1, "%s : Duplicate application ID %u", __func__, id);
    return nullptr;
  }
  // A bare record holding just the id, auto-add flag and EUI is enough for the conflict check,
  // which reads nothing else.
  nsApplication probe = {};
  probe.id = id;
  probe.autoAdd = rec->autoAdd;
  memcpy(probe.eui, rec->eui, NS_EUI_LEN);
  if (appEuiTaken(&probe)) {
    dbgLog(dbg(), 1, "%s : application EUI " NS_EUI_FMT " already used", __func__, NS_EUI_ARGS(rec->eui));
    return nullptr;
  }

  // The copy is taken from the caller's record, so its links, device list, count and HTTP handle
  // are reset rather than shared.
  nsApplication *app = new nsApplication(*rec);
  app->id = id;
  app->next = app->prev = nullptr;
  app->motes = nullptr;
  app->moteCount = 0;
  app->http = nullptr;
  app->name[NS_NAME_LEN - 1] = '\0';
  appHttpCreate(app);
  listPush(S.apps, app, &nsApplication::next, &nsApplication::prev);
  return app;
}

int nsApplicationUpdate(const nsApplication *rec)
{
  nsApplication *app = nsApplicationGetById(rec->id);
  if (!app)
    return -1;
  // The update carries its own id, so the application being updated never conflicts with itself.
  if (appEuiTaken(rec)) {
    dbgLog(dbg(), 1, "%s : application EUI " NS_EUI_FMT " already used", __func__, NS_EUI_ARGS(rec->eui));
    return -1;
  }
  // The HTTP client is dropped and rebuilt from the new integration settings, so changes to
  // enable, connection or queue limits take effect.
  appHttpDrop(app);
  memcpy(app->name, rec->name, NS_NAME_LEN);
  app->name[NS_NAME_LEN - 1] = '\0';
  memcpy(app->desc, rec->desc, NS_APP_DESC_LEN);
  app->desc[NS_APP_DESC_LEN - 1] = '\0';
  app->authMode = rec->authMode;
  memcpy(app->eui, rec->eui, NS_EUI_LEN);
  memcpy(app->key, rec->key, NS_KEY_LEN);
  app->autoAdd = rec->autoAdd;
  app->intgr = rec->intgr;
  appHttpCreate(app);
  return 0;
}

int nsApplicationRemove(nsApplication *app)
{
  if (!app)
    return -1;
  // Each nsMoteRemove unlinks the head device from app->motes, so the loop ends once the list is
  // empty.
  while (app->motes)
    nsMoteRemove(app->motes);
  appHttpDrop(app);
  listUnlink(S.apps, app, &nsApplication::next, &nsApplication::prev);
  delete app;
  return 0;
}

void nsApplicationTopicExpand(char *text, const nsApplication *app)
{
  if (!text || !app)
    return;
  // snprintf keeps at most 16 characters of the formatted EUI here.
  char eui[17];
  snprintf(eui, sizeof eui, NS_EUI_FMT, NS_EUI_ARGS(app->eui));
  std::string name(app->name, strnlen(app->name, NS_NAME_LEN));
  const std::pair<const char *, std::string> subst[] = {
      {"{{application_ID}}", std::to_string(app->id)},
      {"{{application_name}}", name},
      {"{{application_EUI}}", eui},
  };
  // The caller's buffer is taken to hold NS_TOPIC_LEN bytes; input past NS_TOPIC_LEN - 1 is
  // ignored.
  std::string s(text, strnlen(text, NS_TOPIC_LEN - 1));
  for (const auto &[token, value] : subst) {
    const size_t tlen = strlen(token);
    // The search resumes after the inserted value, so a value containing a token is not expanded
    // again. For example, "app/{{application_ID}}/up" with id 7 becomes "app/7/up".
    for (size_t pos = s.find(token); pos != std::string::npos; pos = s.find(token, pos + value.size()))
      s.replace(pos, tlen, value);
  }
  // Expansion can lengthen the text, so the result is cut back to fit the caller's buffer with its
  // terminator.
  if (s.size() > NS_TOPIC_LEN - 1)
    s.resize(NS_TOPIC_LEN - 1);
  memcpy(text, s.c_str(), s.size() + 1);
}

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------
uint32_t nsDevAddrAlloc()
{
  for (int i = 0; i < 1024; i++) {
    // random() yields at most 31 bits, so dividing by 128 leaves a value below 2^24, placed under
    // the 7-bit network id at bit 25. Network id 0x13, for instance, gives addresses 0x26000000 to
    // 0x26FFFFFF.
    uint32_t addr = (uint32_t(S.networkId) << 25) | (uint32_t(random()) / 128);
    // A candidate must be free among both the devices and groups in memory and the stored records.
    if (devAddrInUse(addr, nullptr) || dbDevAddrDuplicate(addr) == 1) {
      dbgLog(dbg(), 1, "Duplicate DevAddr %08x", addr);
      continue;
    }
    return addr;
  }
  // After 1024 taken candidates the allocation gives up and reports no address.
  return NS_DEVADDR_NONE;
}

int nsMoteOnline(nsMote *mote)
{
  if (mote->online) {
    dbgLog(dbg(), 0, "%s : mote [" NS_EUI_FMT "] online already !", __func__, NS_EUI_ARGS(mote->cfg.devEui));
    return -1;
  }
  // An ABP device always takes its configured address and keys; an OTAA device keeps a restored
  // address and gets a fresh one only when it has none.
  if (mote->cfg.joinMode == NS_JOIN_ABP) {
    mote->devAddr = mote->cfg.abpDevAddr;
    memcpy(mote->nwkSKey, mote->cfg.abpNwkSKey, NS_KEY_LEN);
    memcpy(mote->appSKey, mote->cfg.abpAppSKey, NS_KEY_LEN);
  } else if (nsDevAddrIsNone(mote->devAddr)) {
    mote->devAddr = nsDevAddrAlloc();
  }
  // Without an address the device stays offline and out of the address index.
  if (nsDevAddrIsNone(mote->devAddr))
    return -1;
  // The device is indexed before online is set, which is the pairing nsMoteOffline relies on when
  // it removes only online devices.
  addrIndexAdd(mote);
  mote->online = 1;
  return 0;
}

int nsMoteOffline(nsMote *mote)
{
  if (mote->online)
    addrIndexRemove(mote);
  // The address is cleared even if the device was offline, so an OTAA device's next nsMoteOnline
  // allocates a new one.
  mote->devAddr = NS_DEVADDR_NONE;
  mote->online = 0;
  return 0;
}

// Restored counters that belong to another ABP address or keys are dropped.
static void abpSessionCheck(nsMote *mote, const nsMote *stored)
{
  // A stored ABP session with the same address and keys keeps its counters.
  if (abpStoredMatches(stored, mote))
    return;
  dbgLog(dbg(), 1, "%s : mote " NS_EUI_FMT " ABP session changed, frame counters reset", "NsAddMote",
         NS_EUI_ARGS(mote->cfg.devEui));
  // These are the same counter values NsAddMote gives a new device.
  mote->fCntUp = 0;
  mote->upSinceJoin = 0;
  mote->fCntDown = 1;
}

// After the restore: ABP devices, and OTAA devices whose restored session
// has an address, go online.
static void moteSessionStart(nsMote *mote)
{
  // An ABP device's address always comes from its configuration, never from the restored session.
  if (mote->cfg.joinMode == NS_JOIN_ABP)
    mote->devAddr = NS_DEVADDR_NONE;
  if (mote->cfg.joinMode == NS_JOIN_ABP || !nsDevAddrIsNone(mote->devAddr)) {
    // If an OTAA device cannot go online it is left without an address.
    if (nsMoteOnline(mote) != 0 && mote->cfg.joinMode != NS_JOIN_ABP)
      mote->devAddr = NS_DEVADDR_NONE;
  }
}

nsMote *NsAddMote(const nsMoteSettings *settings, uint32_t appId)
{
  nsApplication *app = nsApplicationGetById(appId);
  if (!app) {
    dbgLog(dbg(), 0, "%s : APP %d not found", __func__, int(appId));
    return nullptr;
  }
  // Each device EUI may appear only once across all applications.
  if (nsMoteGetByDevEui(settings->devEui)) {
    dbgLog(dbg(), 0, "%s : Duplicate device eui " NS_EUI_FMT, __func__, NS_EUI_ARGS(settings->devEui));
    return nullptr;
  }
  if (settings->joinMode == NS_JOIN_ABP && nsDevAddrIsNone(settings->abpDevAddr)) {
    dbgLog(dbg(), 0, "%s : invalid device addr %08x", __func__, settings->abpDevAddr);
    return nullptr;
  }

  nsMote *mote = new nsMote{};
  // Only the base identity part is copied directly; name and desc are separate heap texts set just
  // below.
  static_cast<nsMoteIdent &>(mote->cfg) = *settings;
  textSet(&mote->cfg.name, settings->name, NS_NAME_LEN);
  textSet(&mote->cfg.desc, settings->desc, NS_MOTE_DESC_LEN);
  mote->app = app;
  mote->macParams = S.macParams;
  // These are the starting values of a device with no restored state; dbRestoreMoteEntry may
  // replace them.
  mote->devAddr = NS_DEVADDR_NONE;
  mote->fCntDown = 1;
  mote->newChanIndex = 255;
  mote->bestQuality = NS_GATHER_IDLE;
  mote->ulFPort = 254;
  for (float &snr : mote->snrHistory)
    snr = -30.0f;
  evloopTimeoutInit(&mote->gatherTimer, "nsGatherFrameTimer", nsTimerIdle, mote);
  evloopTimeoutInit(&mote->appDlGatherTimer, "nsGatherAppDownlinkFrameTimer", nsTimerIdle, mote);
  // The init hook runs after the timers exist, so it can replace their idle handlers.
  if (S.hooks.moteInit)
    S.hooks.moteInit(mote);

  // The device is indexed and counted before its stored state is restored, so it is already found
  // by EUI.
  euiIndexAdd(mote);
  listPush(app->motes, mote, &nsMote::appNext, &nsMote::appPrev);
  app->moteCount++;
  S.moteCount++;
  dbgLog(dbg(), 1, "Add mote " NS_EUI_FMT " into app-%d", NS_EUI_ARGS(mote->cfg.devEui), int(appId));

  // During a bulk load the restore and session start wait for nsMotesLoadEnd, which handles all
  // pending devices in one grouped commit.
  if (S.loading) {
    mote->storeLoading = 1;
    S.loaded.push_back(mote);
    return mote;
  }
  // Stored state is restored, then ABP counters are checked against the stored ABP identity, the
  // session started, and the result written back.
  dbRestoreMoteEntry(mote);
  if (mote->cfg.joinMode == NS_JOIN_ABP) {
    // The lookup record carries only the EUI and a cleared address, so with no stored ABP address
    // abpStoredMatches keeps the counters.
    nsMote stored{};
    memcpy(stored.cfg.devEui, mote->cfg.devEui, NS_EUI_LEN);
    stored.devAddr = NS_DEVADDR_NONE;
    if (dbGetParamABP(&stored) == 0)
      abpSessionCheck(mote, &stored);
  }
  moteSessionStart(mote);
  dbUpdateMoteEntry(mote);
  return mote;
}

void nsMotesLoadBegin() { S.loading = true; }

void nsMotesLoadEnd()
{
  if (!S.loading)
    return;
  S.loading = false;
  // Each restored ABP device has its counters checked against what was stored for it, as in the
  // single-device path of NsAddMote.
  dbRestoreMoteEntries([](nsMote *mote, const nsMote *stored) {
    if (mote->cfg.joinMode == NS_JOIN_ABP)
      abpSessionCheck(mote, stored);
  });
  // Sessions start only after every pending device has been restored; each write joins the group
  // committed at the end.
  for (nsMote *mote : S.loaded) {
    mote->storeLoading = 0;
    moteSessionStart(mote);
    dbUpdateMoteEntryGrouped(mote);
  }
  S.loaded.clear();
  // The pending list is released fully, since it can be as large as the whole device table.
  S.loaded.shrink_to_fit();
  dbCommitGroup();
}

nsMote *nsAutoAddMote(const uint8_t devEui[NS_EUI_LEN], uint32_t appId)
{
  nsApplication *app = nsApplicationGetById(appId);
  if (!app)
    return nullptr;
  // Auto-added devices are OTAA class A with 32-bit counters, keyed with their application's key.
  // Their name is "dev_" plus the EUI, cut to fit the settings name.
  nsMoteSettings s{};
  memcpy(s.devEui, devEui, NS_EUI_LEN);
  memcpy(s.appKey, app->key, NS_KEY_LEN);
  snprintf(s.name, sizeof s.name, "dev_" NS_EUI_FMT, NS_EUI_ARGS(devEui));
  s.abpDevAddr = NS_DEVADDR_NONE;
  s.moteClass = NS_CLASS_A;
  s.fcntWidth = NS_FCNT_32;
  s.joinMode = NS_JOIN_OTAA;
  s.macVersion = NS_MAC_1_0_2;
  dbgLog(dbg(), 1, "%s: Auto add Mote " NS_EUI_FMT " to APP %d", __func__, NS_EUI_ARGS(devEui), int(appId));
  nsMote *mote = NsAddMote(&s, appId);
  // The store hook runs only when the device was actually added.
  if (mote && S.hooks.autoAddStore)
    S.hooks.autoAddStore(mote, appId);
  return mote;
}

void nsMoteSettingsGet(const nsMote *mote, nsMoteSettings *out)
{
  *out = nsMoteSettings{};
  // The output is zeroed first, so fields outside the identity part and both texts hold no stale
  // data.
  static_cast<nsMoteIdent &>(*out) = mote->cfg;
  snprintf(out->name, sizeof out->name, "%s", static_cast<const char *>(mote->cfg.name));
  snprintf(out->desc, sizeof out->desc, "%s", static_cast<const char *>(mote->cfg.desc));
}

int nsMoteUpdate(uint32_t mask, const nsMoteSettings *settings)
{
  nsMote *mote = nsMoteGetByDevEui(settings->devEui);
  if (!mote)
    return -1;
  // The join mode an update will end with decides whether the ABP fields apply, so a switch to ABP
  // and its new address can arrive together.
  const uint32_t joinMode = (mask & NS_MOTE_UPD_JOINMODE) ? settings->joinMode : mote->cfg.joinMode;
  const bool abp = joinMode == NS_JOIN_ABP;
  // Every check comes before any change, so a rejected update leaves the device as it was. The
  // device itself is excluded, so it may keep its own address.
  if (abp && (mask & NS_MOTE_UPD_DEVADDR) &&
      (nsDevAddrIsNone(settings->abpDevAddr) || devAddrInUse(settings->abpDevAddr, mote)))
    return -1;

  bool reonline = false;
  if (mask & NS_MOTE_UPD_NAME)
    textSet(&mote->cfg.name, settings->name, NS_NAME_LEN);
  if (mask & NS_MOTE_UPD_DESC)
    textSet(&mote->cfg.desc, settings->desc, NS_MOTE_DESC_LEN);
  // A changed join mode takes the device offline; it comes back online here only if an ABP key or
  // address also changed.
  if (mask & NS_MOTE_UPD_JOINMODE) {
    nsMoteOffline(mote);
    mote->cfg.joinMode = joinMode;
  }
  if (mask & NS_MOTE_UPD_APPKEY)
    memcpy(mote->cfg.appKey, settings->appKey, NS_KEY_LEN);
  // ABP keys and address are stored only while the device is or becomes ABP, and any of them makes
  // it go offline and online again with the new values.
  if (abp) {
    if (mask & NS_MOTE_UPD_APPSKEY) {
      memcpy(mote->cfg.abpAppSKey, settings->abpAppSKey, NS_KEY_LEN);
      reonline = true;
    }
    if (mask & NS_MOTE_UPD_NWKSKEY) {
      memcpy(mote->cfg.abpNwkSKey, settings->abpNwkSKey, NS_KEY_LEN);
      reonline = true;
    }
    if (mask & NS_MOTE_UPD_DEVADDR) {
      mote->cfg.abpDevAddr = settings->abpDevAddr;
      reonline = true;
    }
  }
  if (mask & NS_MOTE_UPD_CLASS)
    mote->cfg.moteClass = settings->moteClass;
  if (mask & NS_MOTE_UPD_FCNTWIDTH)
    mote->cfg.fcntWidth = settings->fcntWidth;
  if (mask & NS_MOTE_UPD_MACVER)
    mote->cfg.macVersion = settings->macVersion;
  if (mask & NS_MOTE_UPD_REGREV)
    mote->cfg.regParamsRev = settings->regParamsRev;

  // Going offline first empties the address slot, so nsMoteOnline reindexes under the new
  // configured address.
  if (reonline) {
    nsMoteOffline(mote);
    nsMoteOnline(mote);
    dbUpdateMoteEntry(mote);
  }
  return 0;
}

int nsMoteRemove(nsMote *mote)
{
  if (!mote)
    return -1;
  nsApplication *app = mote->app;
  dbgLog(dbg(), 1, "Remove Device " NS_EUI_FMT " from app %d", NS_EUI_ARGS(mote->cfg.devEui),
         app ? int(app->id) : -1);
  // Only online devices are in the address index.
  if (mote->online)
    addrIndexRemove(mote);
  euiIndexRemove(mote);
  if (app) {
    listUnlink(app->motes, mote, &nsMote::appNext, &nsMote::appPrev);
    app->moteCount--;
  }
  S.moteCount--;
  // The stored record is removed and the hook run while the in-memory record is still intact.
  dbRemoveMote(mote->cfg.devEui);
  if (S.hooks.moteRemoved)
    S.hooks.moteRemoved(mote);
  moteFree(mote);
  return 0;
}

int nsMoteFcntReset(const uint8_t devEui[NS_EUI_LEN])
{
  nsMote *mote = nsMoteGetByDevEui(devEui);
  if (!mote)
    return -1;
  // The return value is the store write's result, not just whether the device exists.
  mote->fCntDown = 1;
  mote->fCntUp = 0;
  mote->upSinceJoin = 0;
  return dbUpdateMoteEntry(mote);
}

void nsMoteDlQueuePop(nsMote *mote)
{
  if (mote)
    nsDlQueueClear(&mote->dlQueue);
}

nsRxCopy *nsRxCopyNew(const nsRxPacket *pkt)
{
  // Frames are short: the 256-byte payload array would be mostly empty in
  // every copy that waits out a gathering window. The copy is written byte
  // by byte since its storage ends with the payload.
  const uint16_t len = pkt->size < sizeof pkt->payload ? pkt->size : sizeof pkt->payload;
  // The copy is the list link followed by the packet header and only `len` payload bytes. With a
  // size of 300 and a 256-byte payload array, only 256 bytes are kept.
  constexpr size_t at = offsetof(nsRxCopy, pkt);
  auto *raw = static_cast<unsigned char *>(::operator new(at + offsetof(nsRxPacket, payload) + len));
  const nsRxCopy *next = nullptr;
  // The allocation holds raw bytes, so the null next link is stored with memcpy at its offset.
  memcpy(raw + offsetof(nsRxCopy, next), &next, sizeof next);
  memcpy(raw + at, pkt, offsetof(nsRxPacket, payload) + len);
  // The stored size is replaced by the clamped length, so readers never read past the shortened
  // payload.
  memcpy(raw + at + offsetof(nsRxPacket, size), &len, sizeof len);
  return reinterpret_cast<nsRxCopy *>(raw);
}

// The matching raw delete for the raw operator new in nsRxCopyNew.
void nsRxCopyFree(nsRxCopy *copy)
{
  ::operator delete(copy);
}

void nsMoteGatherFree(nsMote *mote)
{
  // Each gathered copy is freed in turn; best pointed into this list, so it is cleared along with
  // it.
  for (nsRxCopy *c = mote->gathered; c;) {
    nsRxCopy *next = c->next;
    nsRxCopyFree(c);
    c = next;
  }
  // The device returns to the idle gathering state, just as NsAddMote sets it up.
  mote->gathered = nullptr;
  mote->best = nullptr;
  mote->bestQuality = NS_GATHER_IDLE;
  mote->gatheringJoin = 0;
}

// ---------------------------------------------------------------------------
// Multicast groups
// ---------------------------------------------------------------------------
nsMcastGroup *nsAddMulticastGroup(const nsMcastGroup *rec)
{
  // Group ids and group addresses must each be unique among groups.
  if (nsMcastGroupGetById(rec->id)) {
    dbgLog(dbg(), 0, "%s : Duplicate Multicast Group ID %d", __func__, int(rec->id));
    return nullptr;
  }
  if (nsMcastGroupGetByDevAddr(rec->devAddr)) {
    dbgLog(dbg(), 0, "%s : Duplicate Multicast Group Address : %08x", __func__, rec->devAddr);
    return nullptr;
  }
  // The copy's links, downlink queue and stored flag are reset, so it shares no requests or list
  // position with the caller's record.
  nsMcastGroup *g = new nsMcastGroup(*rec);
  g->next = g->prev = nullptr;
  g->dlQueue = {};
  g->stored = 0;
  g->name[NS_NAME_LEN - 1] = '\0';
  g->desc[NS_MCAST_DESC_LEN - 1] = '\0';
  evloopTimeoutInit(&g->classBTimer, "classB mcast tx resche timer", nsTimerIdle, g);
  listPush(S.groups, g, &nsMcastGroup::next, &nsMcastGroup::prev);
  return g;
}

int nsMcastGroupRemove(uint32_t id)
{
  nsMcastGroup *g = nsMcastGroupGetById(id);
  if (!g)
    return -1;
  // The group is unlinked and its stored record removed before it is freed.
  listUnlink(S.groups, g, &nsMcastGroup::next, &nsMcastGroup::prev);
  dbRemoveMcast(id);
  mcastFree(g);
  return 0;
}

// ---------------------------------------------------------------------------
// Downlink queues
// ---------------------------------------------------------------------------
namespace {

void dlRequestExpired(void *arg)
{
  auto *req = static_cast<nsAppDownlinkReq *>(arg);
  dbgLog(dbg(), dbgLevelInfo, "Frame timeout, drop from queue...");
  // An expired request removes itself from its queue and frees itself. Unlinking also cancels its
  // own timer, which is the one now firing.
  nsDlQueueUnlink(req->queue, req);
  delete req;
}

} // namespace

int nsDlQueuePush(nsDlQueue *q, const nsAppDownlinkReq *req, uint32_t max)
{
  // A queue holding `max` requests is full; a max of 0 rejects every push.
  if (q->count >= max)
    return -1;
  nsAppDownlinkReq *copy = new nsAppDownlinkReq(*req);
  copy->queue = q;
  // The copied timer state is cleared so the copy never reuses the caller's timeout record.
  copy->expiry = evloopTimeout{};
  // A request with expiresIn 0 never expires and stays until popped or cleared.
  if (copy->expiresIn) {
    evloopTimeoutInit(&copy->expiry, "Drop expired message from downlink queue.", dlRequestExpired,
                      copy);
    evloopTimeoutRegister(&copy->expiry, copy->expiresIn, 0);
  }
  copy->next = nullptr;
  // Requests are appended at the tail, so nsDlQueuePeek returns the oldest.
  copy->prev = q->tail;
  if (q->tail)
    q->tail->next = copy;
  else
    q->head = copy;
  q->tail = copy;
  q->count++;
  return 0;
}

nsAppDownlinkReq *nsDlQueuePeek(nsDlQueue *q) { return q->head; }

void nsDlQueueUnlink(nsDlQueue *q, nsAppDownlinkReq *req)
{
  // The expiry is cancelled because the caller now owns the request and may free it; this function
  // does not free it.
  evloopTimeoutCancel(&req->expiry);
  if (req->prev)
    req->prev->next = req->next;
  else
    q->head = req->next;
  if (req->next)
    req->next->prev = req->prev;
  else
    q->tail = req->prev;
  // The request's links are cleared so nothing still reaches the queue through it.
  req->next = req->prev = nullptr;
  q->count--;
}

void nsDlQueueClear(nsDlQueue *q)
{
  // Each expiry is cancelled before its request is deleted, so no timer fires on freed memory; the
  // queue then resets to empty.
  for (nsAppDownlinkReq *r = q->head; r;) {
    nsAppDownlinkReq *next = r->next;
    evloopTimeoutCancel(&r->expiry);
    delete r;
    r = next;
  }
  *q = {};
}
