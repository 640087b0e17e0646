// The token bucket behind the upload and download limits. It allocates nothing and takes no
// lock but its own; a request is cut to about one second of data so that no thread sleeps
// long or overshoots the rate by much.
#include "bandwidth_int.h"

#include <math.h>
#include <unistd.h>

namespace {

class SystemClock : public BandwidthClock
{
public:
    void Now(timeval *ptvNow) override { gettimeofday(ptvNow, nullptr); }
    void Sleep(unsigned int uSeconds, unsigned int uMicros) override
    {
        if (uSeconds > 0)
            sleep(uSeconds);
        if (uMicros > 0)
            usleep(uMicros);
    }
};

double Seconds(const timeval &tvFrom, const timeval &tvTo)
{
    return (double)(tvTo.tv_sec - tvFrom.tv_sec) + (double)(tvTo.tv_usec - tvFrom.tv_usec) / 1e6;
}

}  // namespace

BandwidthClock &Bandwidth_SystemClock()
{
    static SystemClock clock;
    return clock;
}

BandwidthLimiter::BandwidthLimiter() : dBurstSize(0), dReserveSize(0), dBandwidth(0)
{
    Lock::Init(&mutexLock);
    gettimeofday(&last_count_time, nullptr);
}

BandwidthLimiter::~BandwidthLimiter() { pthread_mutex_destroy(&mutexLock); }

void BandwidthLimiter::SetBandwidth(double bMaxBandwidth)
{
    if (!(bMaxBandwidth > 0))  // negative or NaN: no limit
        bMaxBandwidth = 0;
    Lock guard(&mutexLock);
    dBandwidth.store(bMaxBandwidth);
    dBurstSize = 2 * bMaxBandwidth;
}

double BandwidthLimiter::TimeDiff()
{
    timeval tvNow;
    gettimeofday(&tvNow, nullptr);
    Lock guard(&mutexLock);
    return Seconds(last_count_time, tvNow);
}

size_t BandwidthLimiter::GetAvailableSize(size_t size, size_t nmemb)
{
    return BandwidthLimiterInt::GetAvailableSize(*this, size, nmemb, Bandwidth_SystemClock());
}

void BandwidthLimiter::PushBack(size_t bytes)
{
    Lock guard(&mutexLock);
    dReserveSize = fmin(dReserveSize + (double)bytes, dBurstSize);
}

size_t BandwidthLimiterInt::GetAvailableSize(BandwidthLimiter &bl, size_t size, size_t nmemb,
                                             BandwidthClock &clock)
{
    if (size == 0 || nmemb == 0)
        return 0;
    if (bl.dBandwidth.load(std::memory_order_relaxed) == 0)
        return nmemb;

    Lock guard(&bl.mutexLock);
    double dRate = bl.dBandwidth.load();
    if (dRate == 0)
        return nmemb;

    double dPerSecond = floor(dRate / (double)size);
    size_t nItems = dPerSecond < 1 ? 1 : (dPerSecond < (double)nmemb ? (size_t)dPerSecond : nmemb);
    double dRequest = (double)size * (double)nItems;

    for (;;) {
        timeval tvNow;
        clock.Now(&tvNow);
        double dElapsed = Seconds(bl.last_count_time, tvNow);
        if (dElapsed < 0)  // the clock went back: count no time rather than drain the bucket
            dElapsed = 0;
        bl.dReserveSize = fmin(bl.dReserveSize + dElapsed * dRate, bl.dBurstSize);
        bl.last_count_time = tvNow;
        // One item larger than the bucket can never fit: grant it once the bucket is full.
        if (dRequest <= bl.dReserveSize || (dRequest > bl.dBurstSize && bl.dReserveSize >= bl.dBurstSize))
            break;
        double dWait = (dRequest - bl.dReserveSize) / dRate;
        if (dRequest > bl.dBurstSize)
            dWait = (bl.dBurstSize - bl.dReserveSize) / dRate;
        // Rounded up to a whole microsecond, so a tiny shortfall still lets time pass.
        double dMicros = ceil(dWait * 1e6);
        if (dMicros < 1)
            dMicros = 1;
        unsigned long long ullMicros = (unsigned long long)dMicros;
        clock.Sleep((unsigned int)(ullMicros / 1000000ULL), (unsigned int)(ullMicros % 1000000ULL));
    }
    bl.dReserveSize -= dRequest;
    return nItems;
}

double BandwidthLimiterInt::TimeDiff(BandwidthLimiter &bl, const timeval &tvNow)
{
    Lock guard(&bl.mutexLock);
    return Seconds(bl.last_count_time, tvNow);
}

void BandwidthLimiterInt::SetLastCountTime(BandwidthLimiter &bl, const timeval &tv)
{
    Lock guard(&bl.mutexLock);
    bl.last_count_time = tv;
}

double BandwidthLimiterInt::Reserve(BandwidthLimiter &bl)
{
    Lock guard(&bl.mutexLock);
    return bl.dReserveSize;
}

double BandwidthLimiterInt::Burst(BandwidthLimiter &bl)
{
    Lock guard(&bl.mutexLock);
    return bl.dBurstSize;
}
