#include "common/windows/job.h"

#ifdef _WIN32

namespace pelivo::common::windows {
namespace {

// Made on first use, then held until the process ends; never inherited, so
// no child can keep it open after us.
HANDLE program_job() {
    static const HANDLE job = [] {
        UniqueHandle made(::CreateJobObjectW(nullptr, nullptr));
        if (!made) {
            return HANDLE{nullptr};
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(made.get(), JobObjectExtendedLimitInformation, &limits,
                                       sizeof(limits))) {
            return HANDLE{nullptr};
        }
        return made.release();
    }();
    return job;
}

}  // namespace

bool tie_to_program(HANDLE process) {
    const HANDLE job = program_job();
    return job != nullptr && ::AssignProcessToJobObject(job, process);
}

}  // namespace pelivo::common::windows

#endif
