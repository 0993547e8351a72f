/*
 * What the parser needs from its surroundings, in the kernel and in user
 * space (where the unit test builds it): fixed-width types, memcpy, memset,
 * strlen.
 */
#ifndef QUELM_COMPAT_H
#define QUELM_COMPAT_H

#ifdef __KERNEL__
#include <linux/string.h>
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#endif

#endif
