// The worker process's side of quarlen-sandbox (started with
// kWorkerArgument): its brief read from stdin, the run played, its end
// record written. Returns the process's exit status.
#pragma once

namespace sandbox {

int runWorker();

}  // namespace sandbox
