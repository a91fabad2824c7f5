/* Loaded into the console program (LD_PRELOAD) by its tests: readdir fails
   with an I/O error in the folder whose path ends with "/$TK_FAIL_LISTING_IN"
   once it has given $TK_FAIL_LISTING_AFTER entries ("." and ".." counted),
   as a failing disk does part way through a folder. Every other folder is
   listed as usual. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kSlots = 64 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
  DIR* dir;
  long given;
} slots[kSlots];

static int IsFailingFolder(DIR* dir, const char* name) {
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd(dir));
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  const size_t length = strlen(name);
  return (size_t)n > length && path[(size_t)n - length - 1] == '/' && strcmp(path + n - length, name) == 0;
}

struct dirent* readdir(DIR* dir) {
  static struct dirent* (*real)(DIR*);
  if (real == NULL) real = (struct dirent * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir");
  const char* name = getenv("TK_FAIL_LISTING_IN");
  const char* after = getenv("TK_FAIL_LISTING_AFTER");
  if (name == NULL || after == NULL || !IsFailingFolder(dir, name)) return real(dir);
  pthread_mutex_lock(&lock);
  int slot = -1;
  for (int i = 0; i < kSlots && slot < 0; ++i) {
    if (slots[i].dir == dir) slot = i;
  }
  for (int i = 0; i < kSlots && slot < 0; ++i) {
    if (slots[i].dir == NULL) {
      slot = i;
      slots[i].dir = dir;
      slots[i].given = 0;
    }
  }
  const int fails = slot >= 0 && slots[slot].given >= atol(after);
  if (slot >= 0 && !fails) ++slots[slot].given;
  pthread_mutex_unlock(&lock);
  if (fails) {
    errno = EIO;
    return NULL;
  }
  return real(dir);
}

int closedir(DIR* dir) {
  static int (*real)(DIR*);
  if (real == NULL) real = (int (*)(DIR*))dlsym(RTLD_NEXT, "closedir");
  pthread_mutex_lock(&lock);
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].dir == dir) slots[i].dir = NULL;
  }
  pthread_mutex_unlock(&lock);
  return real(dir);
}
