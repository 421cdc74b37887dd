/* A server that idles until a signal ends it: the status and stop scenarios'
   recorded server, a program of its own as a real server is. */
#include <unistd.h>
int main(void) {
  for (;;)
    pause();
}
