/* The status floor that keeps status's promises, in the fewest calls: reads
 * one frame; believes the PID file and the identity file beside itself only
 * when they are the user's own; with a record, proves its server (its stat:
 * not ended, leading its own session, the recorded identity) and sends it the
 * null signal; else, with no record at all (neither file), probes the port as the status
 * floor does. Static; Linux. */

#include "same_promise.h"

int main(void) {
  char here[4096];
  if (!begin_run(here, sizeof here))
    return 1;
  char pid_file[PATH_IN(here)], id_file[PATH_IN(here)], digits[258], identity[258], boot[80];
  snprintf(pid_file, sizeof pid_file, "%s/.tolvane.pid", here);
  snprintf(id_file, sizeof id_file, "%s/.tolvane.id", here);
  if (read_record(pid_file, digits, sizeof digits) > 0) {
    long pid = strtol(digits, NULL, 10);
    const char *recorded = read_record(id_file, identity, sizeof identity) > 0 ? identity_for(identity, pid) : NULL;
    const int alive = KEPT(PROOF) ? read_boot(boot, sizeof boot) && proven(pid, recorded, boot) : kill((pid_t)pid, 0) == 0;
    if (pid > 1 && recorded && alive) {
      char reply[128];
      snprintf(reply, sizeof reply, "{\"ok\": true, \"running\": true, \"pid\": %ld}", pid);
      return write_frame(reply);
    }
    return 1;  /* a floor answers the one case it is measured on */
  }
  if (read_record(id_file, identity, sizeof identity) > 0)  /* an identity file alone is a record too */
    return 1;
  port_refused();
  return write_frame("{\"ok\": true, \"running\": false, \"pid\": null}");
}
