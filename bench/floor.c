/* The floor: the least a native messaging host can do. Reads one frame and
 * writes a fixed status reply; linked statically. */
#include "floor_frame.h"

int main(void) {
  if (!read_frame())
    return 0;
  return write_frame("{\"ok\": true, \"running\": false, \"pid\": null}");
}
