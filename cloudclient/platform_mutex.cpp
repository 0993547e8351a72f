/*
 * Wraps POSIX mutexes with default attributes, turning each pthread answer into success or one
 * failure code per operation.
 */
#include "platform_mutex.h"

#include "cloud_result.h"

extern "C" {

int platform_mutex_init(platform_mutex *m) {
    return pthread_mutex_init(&m->lock, nullptr) == 0 ? CLOUD_SUCCESS : CLOUD_MUTEX_INIT;
}

int platform_mutex_lock(platform_mutex *m) {
    return pthread_mutex_lock(&m->lock) == 0 ? CLOUD_SUCCESS : CLOUD_MUTEX_LOCK;
}

// Any nonzero answer, a held lock included, becomes the same lock code, so a busy mutex and a
// failure look alike.
int platform_mutex_trylock(platform_mutex *m) {
    return pthread_mutex_trylock(&m->lock) == 0 ? CLOUD_SUCCESS : CLOUD_MUTEX_LOCK;
}

int platform_mutex_unlock(platform_mutex *m) {
    return pthread_mutex_unlock(&m->lock) == 0 ? CLOUD_SUCCESS : CLOUD_MUTEX_UNLOCK;
}

int platform_mutex_destroy(platform_mutex *m) {
    return pthread_mutex_destroy(&m->lock) == 0 ? CLOUD_SUCCESS : CLOUD_MUTEX_DESTROY;
}

}  // extern "C"
