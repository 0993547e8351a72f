// Mutex wrappers of the cloud connection client over POSIX mutexes with
// default attributes. Each answers 0 or its failure code:
//   platform_mutex_init (-46), _lock (-47), _trylock (-47 when held),
//   _unlock (-48), _destroy (-49)
#pragma once

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct platform_mutex {
    pthread_mutex_t lock;
} platform_mutex;

int platform_mutex_init(platform_mutex *m);
int platform_mutex_lock(platform_mutex *m);
int platform_mutex_trylock(platform_mutex *m);
int platform_mutex_unlock(platform_mutex *m);
int platform_mutex_destroy(platform_mutex *m);

#ifdef __cplusplus
}
#endif
