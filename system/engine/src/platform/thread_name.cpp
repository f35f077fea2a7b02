/*
 * Names the calling thread, cut to 15 characters.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <cstring>

void platform_name_thread(const char* name) {
    char cut[16] = {};
    // Longer names are cut; the zeroed last byte ends the string.
    strncpy(cut, name, sizeof cut - 1);
    pthread_setname_np(pthread_self(), cut);
}
