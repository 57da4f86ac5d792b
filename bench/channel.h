#pragma once

namespace plimo::bench {

/// How many round trips the channel rows time, after as many untimed ones to warm up.
inline constexpr int kChannelTrips = 5000;

/// The worker's end of the channel measurement: this program, started by the monitor's real
/// WorkerSupervisor as its network worker (argv[1] is the worker's hidden argument). It sends
/// requests through the real MonitorLink and writes their round trips to the file named in
/// argv[3]; its exit status when it cannot.
int ChannelWorkerMain(int argc, char** argv);

/// The channel's share of a session start: the round trips of a decoded POST /auth through
/// the real monitor and worker ends, and the same decoding and handling in one process; prints
/// the rows.
void ChannelRows();

}  // namespace plimo::bench
