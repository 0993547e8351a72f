/* E-label parsing and feature derivation; see quelm_parse.h. */
#include "quelm_parse.h"

/* Expands to two initializers, the member's offset in DEV_ELBL_INFO and its size, which fill a
   key_row's offset and width. */
#define FIELD(name) offsetof(DEV_ELBL_INFO, name), sizeof(((DEV_ELBL_INFO *)0)->name)

/* Selects how parse_line stores a value: copied text, a MAC built from hex digits, or a decimal
   version number. */
enum key_kind { KEY_TEXT, KEY_MAC, KEY_VERSION };

/* offset and width are used only by KEY_TEXT rows. Keeping the '=' in each key stops MAC_ADDRESS=
   from matching a MAC_ADDRESS_COUNT= line, since keys are matched as line prefixes. */
struct key_row {
	const char *key; /* with its '=' */
	enum key_kind kind;
	size_t offset, width;
};

/* In the record's order; further keys are not parsed. */
static const struct key_row key_table[] = {
	{ "DEV_NAME=", KEY_TEXT, FIELD(dev_name) },
	{ "DEV_OEMNAME=", KEY_TEXT, FIELD(oem_name) },
	{ "DEV_MODE=", KEY_TEXT, FIELD(mode) },
	{ "DEV_SERIAL_NUMBER=", KEY_TEXT, FIELD(serial_number) },
	{ "MAC_ADDRESS=", KEY_MAC, FIELD(mac) },
	{ "MANUFACTURING_DATE=", KEY_TEXT, FIELD(manufacturing_date) },
	{ "VENDOR_NAME=", KEY_TEXT, FIELD(vendor_name) },
	{ "MANU_SERIAL_NUMBER=", KEY_TEXT, FIELD(manu_serial_number) },
	{ "CLEI_CODE=", KEY_TEXT, FIELD(clei_code) },
	{ "BUILD_INFO=", KEY_TEXT, FIELD(build_info) },
	{ "MAC_ADDRESS_COUNT=", KEY_TEXT, FIELD(mac_count) },
	{ "DEVICE_BOM=", KEY_TEXT, FIELD(device_bom) },
	{ "BOARD_SERIAL_NUMBER=", KEY_TEXT, FIELD(board_serial_number) },
	{ "CUSTOMER_CODE=", KEY_TEXT, FIELD(customer_code) },
	{ "TEST_TRACKING_NUMBER=", KEY_TEXT, FIELD(test_tracking_number) },
	{ "LTE_MODULE=", KEY_TEXT, FIELD(lte_module) },
	{ "LORA_MODULE=", KEY_TEXT, FIELD(lora_module) },
	{ "LORA_BAND=", KEY_TEXT, FIELD(lora_band) },
	{ "GATEWAY_EUI=", KEY_TEXT, FIELD(gateway_eui) },
	{ "PRODUCT_KEY=", KEY_TEXT, FIELD(product_key) },
	{ "DEV_SECRET=", KEY_TEXT, FIELD(dev_secret) },
	{ "E_LABEL_VER=", KEY_VERSION, FIELD(elabel_ver) },
};

#define ARRAY_LEN(a) (sizeof(a) / sizeof((a)[0]))

/* Returns -1 for any non-hex character, which parse_mac treats as a separator to skip. */
static int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* ASCII-only lowercase, kept local because quelm_compat.h supplies only memcpy, memset and strlen. */
static char lower(char c)
{
	return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

/* Bounded decimal number at the start of text (digits only). */
static unsigned long decimal(const char *text, size_t len)
{
	unsigned long v = 0;
	size_t i;

	/* Stops at the first non-digit or at len, so "12ab" gives 12, and an empty or non-numeric
	   value gives 0. */
	for (i = 0; i < len && text[i] >= '0' && text[i] <= '9'; i++)
		v = v * 10 + (unsigned long)(text[i] - '0');
	return v;
}

/* The length of a text field: up to its NUL or its width. */
static size_t field_len(const char *field, size_t width)
{
	size_t n = 0;

	/* Never reads past width, so a full-width field with no terminator is measured safely as
	   width. */
	while (n < width && field[n])
		n++;
	return n;
}

/* Takes up to twelve hex digits and skips every other character, so AA:BB:CC:DD:EE:FF and
   AABBCCDDEEFF give the same bytes. With fewer digits the rest stay zero: "AA:BB" gives AA BB 00
   00 00 00. */
static void parse_mac(const char *value, size_t len, DEV_ELBL_INFO *info)
{
	size_t i, digits = 0;
	uint8_t mac[QUELM_MAC_LEN] = { 0 };

	for (i = 0; i < len && digits < 2 * QUELM_MAC_LEN; i++) {
		int d = hex_digit(value[i]);

		if (d < 0)
			continue;
		/* Each digit shifts into byte digits/2, high nibble first: for "AB", mac[0] goes from 0x0A
		   to 0xAB. */
		mac[digits / 2] = (uint8_t)((mac[digits / 2] << 4) | d);
		digits++;
	}
	/* A lone last digit makes no byte. */
	if (digits % 2)
		mac[digits / 2] = 0;
	/* Both mac and mac2 receive the same address. A MAC line with no hex digits writes all zeros,
	   which quelm_elabel_valid then rejects. */
	memcpy(info->mac, mac, QUELM_MAC_LEN);
	memcpy(info->mac2, mac, QUELM_MAC_LEN);
}

/* Takes one line without its line ending. Leading blanks are skipped, the first table key that
   prefixes the line picks the row, and a line with no known key is ignored. */
static void parse_line(const char *line, size_t len, DEV_ELBL_INFO *info)
{
	const struct key_row *row = NULL;
	const char *value;
	size_t i, klen, vlen;

	while (len > 0 && (*line == ' ' || *line == '\t')) {
		line++;
		len--;
	}
	for (i = 0; i < ARRAY_LEN(key_table) && !row; i++) {
		klen = strlen(key_table[i].key);
		if (klen <= len && memcmp(line, key_table[i].key, klen) == 0)
			row = &key_table[i];
	}
	if (!row)
		return;
	klen = strlen(row->key);
	value = line + klen;
	vlen = len - klen;
	/* Every leading and trailing double quote is dropped, so DEV_NAME="abc" and DEV_NAME=abc store
	   the same text; inner quotes stay. */
	while (vlen > 0 && *value == '"') {
		value++;
		vlen--;
	}
	while (vlen > 0 && value[vlen - 1] == '"')
		vlen--;

	switch (row->kind) {
	case KEY_MAC:
		parse_mac(value, vlen, info);
		break;
	case KEY_VERSION:
		/* The cast keeps the value modulo 256, so 300 becomes 44. */
		info->elabel_ver = (uint8_t)decimal(value, vlen);
		break;
	case KEY_TEXT: {
		char *field = (char *)info + row->offset;

		/* A later line replaces the whole field. */
		memset(field, 0, row->width);
		/* At most width bytes are copied, so a value exactly as wide as the field keeps no
		   terminator, and a longer value is cut. */
		memcpy(field, value, vlen < row->width ? vlen : row->width);
		break;
	}
	}
}

/* Splits the text into newline-ended lines, trims one trailing '\r' from each and parses them in
   order, so a later line with the same key overwrites the earlier value. Text after the last
   newline is never parsed: for A=1, CR, LF, B=2, only A=1 is stored. */
void quelm_parse_elabel(const uint8_t *buf, size_t len, DEV_ELBL_INFO *info)
{
	size_t end = 0, start = 0, i;

	/* A byte of 0xFF, the value erased flash reads as, or a NUL ends the text; len caps the scan
	   either way. */
	while (end < len && buf[end] != 0xFF && buf[end] != 0)
		end++;
	for (i = 0; i < end; i++) {
		size_t n;

		if (buf[i] != '\n')
			continue;
		n = i - start;
		if (n > 0 && buf[start + n - 1] == '\r')
			n--;
		parse_line((const char *)buf + start, n, info);
		start = i + 1;
	}
}

/* Checks only mac: its first byte must have the group bit clear, and at least one of its bytes
   must be nonzero. mac2 and the text fields are not checked. */
int quelm_elabel_valid(const DEV_ELBL_INFO *info)
{
	size_t i;

	if (info->mac[0] & 1)
		return 0;
	for (i = 0; i < QUELM_MAC_LEN; i++)
		if (info->mac[i])
			return 1;
	return 0;
}

/* Locally administered, unicast: no maker's prefix. */
static const uint8_t default_mac[QUELM_MAC_LEN] = { 0x02, 0x4B, 0x56, 0x00, 0x00, 0x00 };

/* Zero-fills the whole field before copying, so shorter text leaves no bytes of an older value;
   text of width bytes or more is cut and left unterminated. */
static void set_text(char *field, size_t width, const char *text)
{
	size_t n = strlen(text);

	memset(field, 0, width);
	memcpy(field, text, n < width ? n : width);
}

/* Overwrites only both MACs, the two names, the serial number, the band and the version. Every
   other field keeps whatever it held before. */
void quelm_apply_defaults(DEV_ELBL_INFO *info)
{
	memcpy(info->mac, default_mac, QUELM_MAC_LEN);
	memcpy(info->mac2, default_mac, QUELM_MAC_LEN);
	set_text(info->dev_name, sizeof(info->dev_name), "GWX-A5");
	set_text(info->oem_name, sizeof(info->oem_name), "GWX-A5");
	set_text(info->serial_number, sizeof(info->serial_number), "000000000000000000");
	set_text(info->lora_band, sizeof(info->lora_band), "CN470");
	info->elabel_ver = 1;
}

/* ---- board features ---------------------------------------------------- */

enum { LORA_COUNT_FROM_TEXT = 255, LTE_KIND_FROM_TEXT = 2, LTE_NONE = 3, GPS_PATH_NONE = 3,
       /* Sentinels in product_row columns: 255 modules means read the count from lora_module, LTE
          kind 2 means read it from lte_module, and the rest mean the feature is absent. */
       GPS_MODEL_NONE = 2, PINS_NONE = 1 };

/* One product's feature codes, in the order the PRODUCT macro takes them. lora_if, lte_kind,
   gps_path, gps_model and pins index the tables below unless they hold a sentinel. */
struct product_row {
	const char *name;
	uint32_t lora_if, product_class;
	uint8_t lora_modules;
	uint32_t lora_kind, lte_kind, gps_path, gps_model, pins;
};

#define PRODUCT(n, ifr, cls, mods, lk, ltek, gp, gm, pn) \
	{ n, ifr, cls, mods, lk, ltek, gp, gm, pn }

/* Row 0 is the fallback when no name matches. Names are compared exactly and case-sensitively, and
   the first matching row wins. */
static const struct product_row product_table[] = {
	PRODUCT("DEFAULT", 0, 1, 1, 0, 3, 0, 1, 1),
	PRODUCT("GWX-A1", 0, 2, 255, 0, 2, 0, 1, 1),
	PRODUCT("GWX-A2", 0, 3, 255, 0, 2, 3, 2, 1),
	PRODUCT("GWX-A3", 0, 4, 255, 0, 2, 0, 1, 1),
	PRODUCT("GWX-A4-S01", 0, 5, 1, 0, 3, 3, 2, 0),
	PRODUCT("GWX-A4-S02", 0, 5, 1, 0, 3, 3, 2, 0),
	PRODUCT("GWX-A4V-S03", 0, 5, 1, 0, 1, 3, 2, 0),
	PRODUCT("GWX-A4V-S04", 0, 5, 1, 0, 1, 3, 2, 0),
	PRODUCT("GWX-A4-S05", 0, 5, 1, 1, 3, 3, 2, 0),
	PRODUCT("GWX-A4-S06", 0, 5, 1, 1, 3, 3, 2, 0),
	PRODUCT("GWX-A4-S07", 0, 5, 1, 1, 3, 3, 2, 0),
	PRODUCT("GWX-A4-S08", 0, 5, 1, 1, 3, 3, 2, 0),
	PRODUCT("GWX-A4-S09", 0, 5, 1, 1, 3, 3, 2, 0),
	PRODUCT("GWX-A4-S10", 0, 5, 1, 1, 3, 3, 2, 0),
	PRODUCT("GWX-A4", 0, 5, 1, 1, 3, 3, 2, 0),
	PRODUCT("GWX-A4-L2", 0, 6, 1, 1, 3, 3, 2, 0),
	PRODUCT("GWX-A4-L1", 0, 7, 1, 0, 3, 3, 2, 0),
	PRODUCT("GWX-A4V-L2", 0, 8, 1, 1, 1, 3, 2, 0),
	PRODUCT("GWX-A4V-L1", 0, 9, 1, 0, 1, 3, 2, 0),
	PRODUCT("GWX-A4T", 0, 7, 1, 1, 3, 1, 0, 0),
	PRODUCT("GWX-A4VT", 0, 8, 1, 1, 1, 1, 0, 0),
	PRODUCT("GWX-A5", 1, 10, 2, 1, 1, 0, 0, 1),
	PRODUCT("PCW00001", 0, 5, 1, 0, 3, 3, 2, 0),
	PRODUCT("PCW00002", 0, 5, 1, 0, 3, 3, 2, 0),
	PRODUCT("PCW00003", 0, 5, 1, 0, 3, 3, 2, 0),
	PRODUCT("PCW00004", 0, 5, 1, 0, 3, 3, 2, 0),
	PRODUCT("PCW00005", 0, 5, 1, 0, 3, 3, 2, 0),
	PRODUCT("PCW00006", 0, 5, 1, 0, 3, 3, 2, 0),
	PRODUCT("PCW00007", 0, 5, 1, 1, 3, 3, 2, 0),
	PRODUCT("PCW00008", 0, 5, 1, 1, 3, 3, 2, 0),
	PRODUCT("PCW00009", 0, 5, 1, 1, 3, 3, 2, 0),
	PRODUCT("PCW00010", 0, 5, 1, 1, 3, 3, 2, 0),
	PRODUCT("PCW00011", 0, 5, 1, 1, 3, 3, 2, 0),
	PRODUCT("PCW00012", 0, 5, 1, 1, 3, 3, 2, 0),
	PRODUCT("PCW00013", 0, 5, 1, 1, 3, 3, 2, 0),
	PRODUCT("PCW00014", 0, 5, 1, 1, 3, 3, 2, 0),
	PRODUCT("PCW00015", 0, 5, 1, 0, 1, 3, 2, 0),
	PRODUCT("PCW00016", 0, 5, 1, 0, 1, 3, 2, 0),
	PRODUCT("PCW00017", 0, 5, 1, 0, 1, 3, 2, 0),
	PRODUCT("PCW00018", 0, 5, 1, 0, 1, 3, 2, 0),
	PRODUCT("PCW00019", 0, 5, 1, 0, 1, 3, 2, 0),
	PRODUCT("PCW00020", 0, 5, 1, 0, 1, 3, 2, 0),
	PRODUCT("PCW00021", 0, 5, 1, 1, 1, 3, 2, 0),
	PRODUCT("PCW00022", 0, 5, 1, 1, 1, 3, 2, 0),
	PRODUCT("PCW00023", 0, 5, 1, 1, 1, 3, 2, 0),
	PRODUCT("PCW00024", 0, 5, 1, 1, 1, 3, 2, 0),
	PRODUCT("PCW00025", 0, 5, 1, 1, 1, 3, 2, 0),
	PRODUCT("PCW00026", 0, 5, 1, 1, 1, 3, 2, 0),
	PRODUCT("PCW00027", 0, 5, 1, 1, 1, 3, 2, 0),
	PRODUCT("PCW00028", 0, 5, 1, 1, 1, 3, 2, 0),
};

/* Rows are indexed by lora_if and copied whole into lora_if_row; the product rows use only 0 and
   1. */
static const uint32_t lora_if_table[][QUELM_LORA_IF_WORDS] = {
	{ 0, 11, 1, 42, 3, 255, 3, 255, 3, 255, 3, 255, 3, 255, 3, 255 },
	{ 0, 68, 0, 51, 3, 255, 3, 255, 3, 255, 3, 255, 3, 255, 3, 255 },
};

/* Per LoRa-interface row, per LTE kind 0..2: five bytes. */
static const uint8_t lte_table[2][3][5] = {
	{ { 0x01, 0x02, 0x05, 0x01, 0x03 }, { 0x01, 0x2A, 0x29, 0xFF, 0xFF }, { 0 } },
	{ { 0x00, 0xFF, 0xFF, 0xFF, 0xFF }, { 0x01, 0x1F, 0x1E, 0xFF, 0xFF }, { 0 } },
};

/* Indexed by pins; only pins 0 reads it, because pins 1 means none. */
static const uint8_t pin_pairs[][2] = { { 4, 5 } };
/* gps_path 0 to 2 selects a path here and 3 means none; gps_model 0 or 1 selects a model name and
   2 means none. */
static const char *const gps_paths[] = { "/dev/ttyS1", "/dev/ttyS2", "/dev/i2c-0" };
static const char *const gps_models[] = { "ubx", "l70" };

struct band_row {
	const char *name;
	uint32_t band_class;
};

/* Several names share a class. A band not listed leaves band_class at 0 from the memset, the same
   class as the first entry. */
static const struct band_row band_table[] = {
	{ "EU433", 0 }, { "CN470", 1 }, { "EU868", 2 }, { "RU864", 2 }, { "IN865", 2 },
	{ "AS913", 3 }, { "KR920", 3 }, { "US915", 3 }, { "AU915", 3 },
};

/* The field's measured length must equal the name's, so a field that only starts with the name
   does not match. */
static int same_text_nocase(const char *field, size_t width, const char *name)
{
	size_t n = field_len(field, width), i;

	if (n != strlen(name))
		return 0;
	for (i = 0; i < n; i++)
		if (lower(field[i]) != lower(name[i]))
			return 0;
	return 1;
}

int quelm_get_feature_by_devname(const DEV_ELBL_INFO *info, DEV_FC_INFO *fc)
{
	const struct product_row *p = &product_table[0];
	/* field_len lets a full 32-byte name with no terminator still compare. Equal lengths plus
	   memcmp make the match exact. */
	size_t name_len = field_len(info->dev_name, sizeof(info->dev_name));
	size_t i;
	int matched = 0;

	for (i = 0; i < ARRAY_LEN(product_table) && !matched; i++) {
		if (strlen(product_table[i].name) == name_len &&
		    memcmp(product_table[i].name, info->dev_name, name_len) == 0) {
			p = &product_table[i];
			matched = 1;
		}
	}
	/* Cleared first, so every field not set below reads zero, including the reserved bytes and any
	   absent GPS, pin or LTE data. */
	memset(fc, 0, sizeof(*fc));
	set_text(fc->product_name, sizeof(fc->product_name), p->name);
	fc->lora_if = p->lora_if;
	fc->product_class = p->product_class;
	fc->eth_ports = 1;
	fc->lora_modules = p->lora_modules;
	fc->lora_kind = p->lora_kind;
	fc->lte_kind = p->lte_kind;
	fc->gps_path = p->gps_path;
	fc->gps_model = p->gps_model;
	fc->pins = p->pins;

	for (i = 0; i < ARRAY_LEN(band_table); i++)
		if (same_text_nocase(info->lora_band, sizeof(info->lora_band), band_table[i].name))
			fc->band_class = band_table[i].band_class;
	/* With lora_kind 0, band classes 0 and 1 give lora_word72 0, and any higher class gives 1. Any
	   other lora_kind gives words 1 and 2. */
	if (fc->lora_kind == 0) {
		fc->lora_word68 = 0;
		fc->lora_word72 = fc->band_class <= 1 ? 0 : 1;
	} else {
		fc->lora_word68 = 1;
		fc->lora_word72 = 2;
	}
	if (fc->lora_modules == LORA_COUNT_FROM_TEXT)
		fc->lora_modules = (uint8_t)decimal(info->lora_module, sizeof(info->lora_module));
	memcpy(fc->lora_if_row, lora_if_table[fc->lora_if], sizeof(fc->lora_if_row));
	if (fc->gps_path != GPS_PATH_NONE)
		set_text(fc->gps_dev_path, sizeof(fc->gps_dev_path), gps_paths[fc->gps_path]);
	if (fc->gps_model != GPS_MODEL_NONE)
		set_text(fc->gps_model_name, sizeof(fc->gps_model_name), gps_models[fc->gps_model]);
	if (fc->pins != PINS_NONE)
		memcpy(fc->pin_pair, pin_pairs[fc->pins], sizeof(fc->pin_pair));
	if (fc->lte_kind == LTE_KIND_FROM_TEXT) {
		char c = info->lte_module[0];

		/* A lte_module starting with '1' gives kind 0, one starting with '2' gives 1, and anything
		   else, empty included, gives none. */
		fc->lte_kind = c == '1' ? 0 : c == '2' ? 1 : LTE_NONE;
	}
	if (fc->lte_kind != LTE_NONE) {
		const uint8_t *e = lte_table[fc->lora_if][fc->lte_kind];

		/* Bytes 0 to 3 of the entry are packed little-endian, so 01 02 03 04 gives 0x04030201, and
		   byte 4 becomes lte_byte. */
		fc->lte_word = (uint32_t)e[0] | ((uint32_t)e[1] << 8) | ((uint32_t)e[2] << 16) |
			       ((uint32_t)e[3] << 24);
		fc->lte_byte = e[4];
	}
	/* Even when this returns 0, fc is fully filled from row 0. */
	return matched;
}
