/*
 * Reads /dev/quelm the way user space does, for the module's VM test: one
 * marked line per request, records as hex, failures as errno names.
 *   @@ELBL <hex>  @@FC <hex>  @@SIZE641 <errno>  @@NR2 <errno>
 *   @@BADADDR <errno>  @@KADDR <errno>
 * Built static and without sanitizers: it runs inside the test VM.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "quelm_records.h"

static const char *errname(int e)
{
	switch (e) {
	case 0: return "OK";
	case EINVAL: return "EINVAL";
	case EFAULT: return "EFAULT";
	case ENOTTY: return "ENOTTY";
	case ENOENT: return "ENOENT";
	default: return "OTHER";
	}
}

static void hex(const char *mark, const void *p, size_t n)
{
	const unsigned char *b = p;
	size_t i;

	printf("@@%s ", mark);
	for (i = 0; i < n; i++)
		printf("%02x", b[i]);
	printf("\n");
}

static void result(const char *mark, int rc)
{
	printf("@@%s %s\n", mark, rc == 0 ? "OK" : errname(errno));
}

int main(void)
{
	static unsigned char big[4096];
	DEV_ELBL_INFO e;
	DEV_FC_INFO f;
	int fd = open("/dev/quelm", O_RDONLY);

	if (fd < 0) {
		printf("@@OPEN %s\n", errname(errno));
		return 1;
	}
	if (ioctl(fd, QUELM_IOC_GET_ELBL, &e) == 0)
		hex("ELBL", &e, sizeof(e));
	else
		result("ELBL", -1);
	if (ioctl(fd, QUELM_IOC_GET_FC, &f) == 0)
		hex("FC", &f, sizeof(f));
	else
		result("FC", -1);
	result("SIZE641", ioctl(fd, _IOR('F', 0, unsigned char[641]), big));
	result("NR2", ioctl(fd, _IOR('F', 2, DEV_FC_INFO), big));
	result("BADADDR", ioctl(fd, QUELM_IOC_GET_ELBL, (void *)16));
	result("KADDR", ioctl(fd, QUELM_IOC_GET_ELBL, (void *)0xffff888000000000UL));
	close(fd);
	fflush(stdout);
	return 0;
}
