/* The order in which the image's static initialisers ran, one tag each. */
#ifndef STARTUP_LOG_H
#define STARTUP_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

extern char g_init_order[16];
void init_record(char tag);

#ifdef __cplusplus
}
#endif

#endif /* STARTUP_LOG_H */
