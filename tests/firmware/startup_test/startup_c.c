/* C constructor functions: one with a priority, which runs before every
 * initialiser without one, and one without, which runs in link order (this
 * file is linked after startup_test.cpp). */
#include "startup_log.h"

__attribute__((constructor(101))) static void early(void) { init_record('1'); }

__attribute__((constructor)) static void late(void) { init_record('c'); }
