// The worker process's main: quarlen-sandbox started with kWorkerArgument
// (worker/ holds both ends of the link it speaks on): its brief read from
// stdin, the run played, its end record written. Returns the process's
// exit status.
#pragma once

namespace sandbox {

int runWorker();

}  // namespace sandbox
