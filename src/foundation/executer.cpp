// The executer: named worker slots. There is no queue: the one thread that drives an
// executer blocks in AddTask while all slots are busy, which keeps the planner from running
// ahead of the work. Every task signals its end, so a waiting AddTask starts the next task as
// soon as a slot frees instead of on a periodic sweep. Finished threads are joined by the
// next look at their slot.
#include "vapra_util.h"

#include <chrono>

Executer::Executer(int iCount) : iSlots(TASK_SLOTS) { SetSlots(iCount); }

Executer::~Executer() { JoinAll(); }

void Executer::SetSlots(int iCount) { iSlots = iCount < 1 ? 1 : (iCount > MAX_SLOTS ? MAX_SLOTS : iCount); }

void *Executer::RunSlot(void *pv)
{
    SlotJob *pJob = static_cast<SlotJob *>(pv);
    void *pRet = pJob->pfn(pJob->pArg);
    Executer *pOwner = pJob->pOwner;
    pOwner->iActive.fetch_sub(1);
    {
        std::lock_guard<std::mutex> guard(pOwner->mtxDone);
        pOwner->abDone[pJob->iSlot] = true;
    }
    // The executer outlives this thread: it is only destroyed after joining it.
    pOwner->cvDone.notify_all();
    if (pOwner->pfnOnEnd)
        pOwner->pfnOnEnd();
    return pRet;
}

// Reaps the slot's thread when it has ended. A slot whose function has returned is joined
// at once (its thread is only leaving), so a signalled end is never missed by a try-join
// that comes a moment too early.
bool Executer::SlotFree(int i)
{
    if (!Tasks[i].bRunning)
        return true;
    bool bDone;
    {
        std::lock_guard<std::mutex> guard(mtxDone);
        bDone = abDone[i];
    }
    if (bDone)
        Tasks[i].Join();
    return !Tasks[i].IsRunning();
}

int Executer::RunningTasks()
{
    int iCount = 0;
    for (int i = 0; i < iSlots; ++i)
        if (!SlotFree(i))
            ++iCount;
    return iCount;
}

bool Executer::IsTaskRunning(std::string name)
{
    for (int i = 0; i < iSlots; ++i)
        if (!SlotFree(i) && TaskNames[i] == name)
            return true;
    return false;
}

int Executer::AddTask(std::string name, void *(*fn)(void *), void *arg, void **ppRet)
{
    for (;;) {
        bool bStartFailed = false;
        for (int i = 0; i < iSlots; ++i) {
            if (!SlotFree(i))
                continue;
            TaskNames[i] = name;
            aJobs[i] = SlotJob{fn, arg, this, i};
            {
                std::lock_guard<std::mutex> guard(mtxDone);
                abDone[i] = false;
            }
            iActive.fetch_add(1);
            int iRet = Tasks[i].Start(RunSlot, &aJobs[i], ppRet);
            DIAG_LOG("Task add, %d tasks are running\n", RunningTasks());
            if (iRet == 0) {
                if (pfnOnStart)
                    pfnOnStart();
                return 0;
            }
            iActive.fetch_sub(1);
            bStartFailed = true;
        }
        // Every slot is busy: sleep until one of them ends. After a failed thread creation
        // there may be nothing to wait for; try again after the pause.
        std::unique_lock<std::mutex> lock(mtxDone);
        auto anyDone = [this] {
            for (int i = 0; i < iSlots; ++i)
                if (abDone[i])
                    return true;
            return false;
        };
        if (bStartFailed)
            cvDone.wait_for(lock, std::chrono::milliseconds(Is_Wait_Interval), anyDone);
        else
            cvDone.wait(lock, anyDone);
    }
}

int Executer::JoinAll()
{
    for (int i = 0; i < iSlots; ++i)
        if (Tasks[i].IsRunning())
            Tasks[i].Join();
    return 0;
}
