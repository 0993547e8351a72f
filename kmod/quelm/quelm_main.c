// SPDX-License-Identifier: GPL-2.0
/*
 * quelm: parses the factory e-label at load and serves it, with the board
 * features derived from it, on the misc device /dev/quelm (read ioctls).
 */
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "quelm_parse.h"

#define QUELM_MTD_MAX 6
// Byte offset of the e-label inside the factory partition; QUELM_WINDOW_SIZE bytes are read from
// here.
#define QUELM_ELABEL_OFFSET 8192
#define QUELM_PARTITION "factory"

// Filled once in quelm_init before the device is registered, then only read by the ioctls and
// emod_get_eth_num.
static DEV_ELBL_INFO g_stUlbex;
static DEV_FC_INFO g_stFcInfo;

/* The factory partition, taken; NULL when there is none. */
static struct mtd_info *find_factory(void)
{
	int i;

	for (i = 0; i < QUELM_MTD_MAX; i++) {
		struct mtd_info *mtd = get_mtd_device(NULL, i);

		if (IS_ERR_OR_NULL(mtd)) {
			pr_err("No device for num %d\n", i);
			continue;
		}
		// Case-insensitive prefix match, so any name starting with factory in any case is taken;
		// the reference from get_mtd_device stays held for the caller to drop.
		if (mtd->type != MTD_ABSENT &&
		    strncasecmp(mtd->name, QUELM_PARTITION, strlen(QUELM_PARTITION)) == 0)
			return mtd;
		put_mtd_device(mtd);
	}
	return NULL;
}

/* 1 when the e-label was read and is valid. */
static int load_elabel(void)
{
	struct mtd_info *mtd;
	uint8_t *buf;
	size_t got = 0;
	int ret;

	buf = kzalloc(QUELM_WINDOW_SIZE, GFP_KERNEL);
	if (!buf)
		return 0;
	mtd = find_factory();
	if (!mtd) {
		kfree(buf);
		return 0;
	}
	// got must equal the whole window or nothing is parsed; the partition reference is dropped
	// right after this single read.
	ret = mtd_read(mtd, QUELM_ELABEL_OFFSET, QUELM_WINDOW_SIZE, &got, buf);
	put_mtd_device(mtd);
	/* Corrected bit flips still give good data. */
	if ((ret == 0 || ret == -EUCLEAN) && got == QUELM_WINDOW_SIZE) {
		// Forces a terminator inside the window, so the parser finds the end of the text within
		// the buffer.
		buf[QUELM_WINDOW_SIZE - 1] = 0;
		quelm_parse_elabel(buf, QUELM_WINDOW_SIZE, &g_stUlbex);
		ret = quelm_elabel_valid(&g_stUlbex);
	} else {
		ret = 0;
	}
	kfree(buf);
	return ret;
}

static void log_summary(const DEV_ELBL_INFO *e)
{
	pr_err("DevName      = %-18.32s DevOEMName   = %.32s\n", e->dev_name, e->oem_name);
	pr_err("DevSerialNum = %-18.32s MacAddr      = %02X:%02X:%02X:%02X:%02X:%02X\n",
	       e->serial_number, e->mac[0], e->mac[1], e->mac[2], e->mac[3], e->mac[4],
	       e->mac[5]);
	pr_err("LTEModule    = %-18.8s LoRaBand     = %-18.16s\n", e->lte_module, e->lora_band);
}

static long quelm_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	void __user *to = (void __user *)arg;
	unsigned int size = _IOC_SIZE(cmd);

	if (!file)
		return -EINVAL;
	// The size comes from the command's own encoding, which for the two known commands equals the
	// record's size.
	if (_IOC_DIR(cmd) != _IOC_NONE && !access_ok(to, size)) {
		pr_err("cmd 0x%08x: arg %p can not accessed! size %d\n", cmd, to, size);
		return -EFAULT;
	}
	switch (cmd) {
	case QUELM_IOC_GET_ELBL:
		// copy_to_user returns the count of bytes it could not copy, and any nonzero count becomes
		// -EFAULT.
		return copy_to_user(to, &g_stUlbex, sizeof(g_stUlbex)) ? -EFAULT : 0;
	case QUELM_IOC_GET_FC:
		return copy_to_user(to, &g_stFcInfo, sizeof(g_stFcInfo)) ? -EFAULT : 0;
	default:
		pr_err("quelm_ioctl: cmd %d not support\n", cmd);
		return -EINVAL;
	}
}

int emod_get_eth_num(void)
{
	// Set to 1 by the feature derivation in quelm_init.
	return g_stFcInfo.eth_ports;
}
EXPORT_SYMBOL(emod_get_eth_num);

static const struct file_operations quelm_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = quelm_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
};

static struct miscdevice quelm_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "quelm",
	.fops = &quelm_fops,
};

static int __init quelm_init(void)
{
	pr_err("quelm_init\n");
	// Cleared first because the parser writes only the keys it finds, and the defaults fill only
	// some fields.
	memset(&g_stUlbex, 0, sizeof(g_stUlbex));
	if (load_elabel()) {
		log_summary(&g_stUlbex);
	} else {
		quelm_apply_defaults(&g_stUlbex);
		pr_err("E-Info data is invalid, using default data. \nPlease contact engineer for support.\n");
	}
	// Features are derived before registration, so no ioctl sees them unset; a failed registration
	// fails the module load.
	quelm_get_feature_by_devname(&g_stUlbex, &g_stFcInfo);
	return misc_register(&quelm_dev);
}

static void __exit quelm_exit(void)
{
	pr_err("quelm_exit\n");
	misc_deregister(&quelm_dev);
}

module_init(quelm_init);
module_exit(quelm_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Board description from the factory e-label");
