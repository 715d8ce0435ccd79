/* A libssl stand-in for the loader's tests: it is bound to the system
 * libcrypto and exports every required TLS entry point except SSL_shutdown. */
#include <openssl/err.h>

int OPENSSL_init_ssl(void) { return 1; }
void* TLS_client_method(void) { return 0; }
void* SSL_CTX_new(void) { return 0; }
void* SSL_new(void) { return 0; }
int SSL_set_fd(void) { return 0; }
int SSL_do_handshake(void) { return 0; }
int SSL_get_error(void) { return (int)ERR_peek_error(); }
int SSL_read(void) { return 0; }
int SSL_write(void) { return 0; }
