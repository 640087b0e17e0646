// The four-slot executer. There is no queue and no lock: the one thread that drives an
// executer blocks in AddTask while all slots are busy, which keeps the planner from running
// ahead of the work. Finished threads are joined by the next sweep that looks at their slot.
#include "vapra_util.h"

Executer::~Executer()
{
    JoinAll();
}

int Executer::RunningTasks()
{
    int iCount = 0;
    for (int i = 0; i < TASK_SLOTS; ++i)
        if (Tasks[i].IsRunning())
            ++iCount;
    return iCount;
}

bool Executer::IsTaskRunning(std::string name)
{
    for (int i = 0; i < TASK_SLOTS; ++i)
        if (Tasks[i].IsRunning() && TaskNames[i] == name)
            return true;
    return false;
}

int Executer::AddTask(std::string name, void *(*fn)(void *), void *arg, void **ppRet)
{
    for (;;) {
        for (int i = 0; i < TASK_SLOTS; ++i) {
            if (Tasks[i].IsRunning())
                continue;
            TaskNames[i] = name;
            int iRet = Tasks[i].Start(fn, arg, ppRet);
            DIAG_LOG("Task add, %d tasks are running\n", RunningTasks());
            if (iRet == 0)
                return 0;
        }
        usleep(Is_Wait_Interval * 1000);
    }
}

int Executer::JoinAll()
{
    for (int i = 0; i < TASK_SLOTS; ++i)
        if (Tasks[i].IsRunning())
            Tasks[i].Join();
    return 0;
}
