/* The boundary between the program and its HTTP server module
 * (libkelto-httpd.so): plain C types only. The module carries its server
 * (Boost.Asio and Boost.Beast) with the shared C++ library it was built
 * against, the program its own static one; no C++ object, exception or
 * allocation crosses between them.
 * Every text is a pointer and a length, valid for the call it is passed to
 * unless said otherwise. */
#ifndef KELTO_HTTPD_HTTPD_ABI_H_
#define KELTO_HTTPD_HTTPD_ABI_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELTO_HTTPD_ABI_VERSION 5u

/* A connection waits for its request without a worker: until the request's
 * head has arrived and, when its body is announced (by its length, or in
 * chunks) to hold at most this many bytes, that body too. */
#define KELTO_HTTPD_SHORT_BODY (16u * 1024u)

typedef struct kelto_httpd_text {
  const char* data;
  size_t size;
} kelto_httpd_text;

typedef struct kelto_httpd_field {
  kelto_httpd_text name;
  kelto_httpd_text value;
} kelto_httpd_field;

typedef struct kelto_httpd_body kelto_httpd_body; /* one request's body */

/* One request. Header names as sent; query parameters decoded; the path
 * decoded and without its query. `body` is null for `admit`; for `handle`
 * it is read with `read_body` of the api. */
typedef struct kelto_httpd_request {
  kelto_httpd_text method;
  kelto_httpd_text path;
  kelto_httpd_text remote_addr;
  const kelto_httpd_field* headers;
  size_t header_count;
  const kelto_httpd_field* params;
  size_t param_count;
  kelto_httpd_body* body;
  /* The connection's socket, for watching it (never for reading or
   * writing); -1 when unknown. */
  int socket;
} kelto_httpd_request;

typedef struct kelto_httpd_server kelto_httpd_server; /* the module's */
typedef struct kelto_httpd_answer kelto_httpd_answer; /* one exchange's answer */
typedef struct kelto_httpd_writer kelto_httpd_writer; /* one streamed body */
typedef struct kelto_httpd_api kelto_httpd_api;

/* A streamed body. After the status and headers have gone out, the module
 * calls `produce` once, on the exchange's thread; it writes the body with
 * `write` of the api. `release` is called exactly once, after `produce` or
 * instead of it (a HEAD request, a connection lost first). */
typedef struct kelto_httpd_stream {
  void* user;
  void (*produce)(void* user, const kelto_httpd_api* api, kelto_httpd_writer* writer);
  void (*release)(void* user);
} kelto_httpd_stream;

/* The program's side of every exchange, called on the exchange's thread;
 * neither may throw. `admit` sees the request before its body is read: it
 * returns 1 to have `handle` called with a body of at most *max_body bytes
 * (plus one), or 0 when it has written the whole answer. */
typedef struct kelto_httpd_handler {
  void* user;
  int (*admit)(void* user, const kelto_httpd_request* request, kelto_httpd_answer* answer,
               uint64_t* max_body);
  void (*handle)(void* user, const kelto_httpd_request* request, kelto_httpd_answer* answer);
} kelto_httpd_handler;

/* How reading a request's body ended. */
#define KELTO_HTTPD_BODY_WHOLE 0   /* read to its end */
#define KELTO_HTTPD_BODY_LONGER 1  /* longer than the admitted limit */
#define KELTO_HTTPD_BODY_STOPPED 2 /* `take` gave 0 */
#define KELTO_HTTPD_BODY_BROKEN 3  /* cut short, malformed, or read before */

/* Takes one piece of a body; gives 1 to go on reading, 0 to stop. */
typedef int (*kelto_httpd_take)(void* user, const char* data, size_t size);

typedef struct kelto_httpd_options {
  int threads; /* exchanges served at once */
  /* The time a request's line and headers (and a short body) have to
   * arrive, from the connection's start or, kept alive, from the request's
   * first byte; a connection that does not make it is closed. A longer
   * body read by `read_body` has this long again and a second for each MiB
   * of its admitted limit; so has an answer (each piece of a streamed one)
   * to be taken by the client, for each MiB of it. */
  int header_timeout_sec;
  uint64_t max_body; /* the largest body any request may be admitted with */
  /* Connections open at once, in every state (each holds a descriptor);
   * past it, one is closed to make room: one idle between requests first,
   * then one lingering after its answer, one still waiting for its request
   * (or a short body), one waiting for a worker, and last one whose answer
   * waits longest for its reader; never one in a worker's hands. */
  int max_connections;
} kelto_httpd_options;

struct kelto_httpd_api {
  uint32_t version; /* KELTO_HTTPD_ABI_VERSION */

  kelto_httpd_server* (*create)(void);
  void (*destroy)(kelto_httpd_server* server);
  /* Binds to host and port (0: any free port). Gives the port, or -1 with
   * the cause written (and cut, always terminated) into `why`. */
  int (*bind)(kelto_httpd_server* server, const char* host, int port, char* why, size_t why_size);
  /* Serves until `stop`; gives 1 after a stop, 0 when it could not serve.
   * `options` and `handler` must stay valid until it returns. */
  int (*listen)(kelto_httpd_server* server, const kelto_httpd_options* options,
                const kelto_httpd_handler* handler);
  /* From any thread: closes the listener and the connections no request
   * is served on; `listen` returns once the exchanges in flight have ended
   * and their answers gone out (for at most 5 seconds more). */
  void (*stop)(kelto_httpd_server* server);

  /* The answer, during `admit` or `handle`. A header named Content-Type
   * (any case) gives the body's type. */
  void (*set_status)(kelto_httpd_answer* answer, int status);
  void (*add_header)(kelto_httpd_answer* answer, kelto_httpd_text name, kelto_httpd_text value);
  void (*set_body)(kelto_httpd_answer* answer, kelto_httpd_text body);
  /* During `handle` only: the body is streamed (chunked) instead. */
  void (*set_stream)(kelto_httpd_answer* answer, kelto_httpd_stream stream);

  /* During `handle`, once: reads the request's body as it arrives, each
   * piece handed to `take` on the calling thread, never more than the
   * admitted limit plus one byte in all (one byte more than the limit tells
   * a longer body, and reading stops there). Gives a KELTO_HTTPD_BODY_
   * value. A body not read to its end, in whole or in part, ends the
   * connection after the answer. */
  int (*read_body)(kelto_httpd_body* body, kelto_httpd_take take, void* user);

  /* During `produce`: sends a piece of the body to the client at once,
   * never waiting for it to be taken. Gives 1, or 0 when the client is
   * gone or too slow: it took longer than its write deadline to take what
   * it was sent, or left more than 1 MiB of it waiting (every later write
   * gives 0). */
  int (*write)(kelto_httpd_writer* writer, const char* data, size_t size);
};

/* The module's one entry point. */
const kelto_httpd_api* kelto_httpd_api_v1(void);

#ifdef __cplusplus
}
#endif

#endif /* KELTO_HTTPD_HTTPD_ABI_H_ */
