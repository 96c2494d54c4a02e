// The handlers of the command pipe: mount, unmount, list, logging, refresh, owner and
// mode, tree, and mount-unmounted. Each takes the pipe and the request read into the
// server's buffer, and writes its own reply (or none) as one message.
#pragma once

#include <vector>

#include "CServer.h"

class CGroup;

// The handler table the service gives its command server.
CommandCallbacks pipeCommandCallbacks();

void onMountCommand(platform::PipeHandle pipe, const MounterRequest* request);
void onUnmountCommand(platform::PipeHandle pipe, const MounterRequest* request);
void onListVolumesCommand(platform::PipeHandle pipe, const MounterRequest* request);
void onSetLoggingCommand(platform::PipeHandle pipe, const MounterRequest* request);
void onRefreshVolumeCommand(platform::PipeHandle pipe, const MounterRequest* request);
void onOwnerModeCommand(platform::PipeHandle pipe, const MounterRequest* request);
void onTreeCommand(platform::PipeHandle pipe, const MounterRequest* request);
void onMountUnmountedCommand(platform::PipeHandle pipe, const MounterRequest* request);

// The mount-all rules over one group, or over every group when group is null.
void mountAll(CGroup* group);
void unmountAll(CGroup* group);

// The size of the list reply for these groups, and the reply itself (sized and filled
// from the same groups, under one hold of the disk manager's lock).
u32 listReplySize(const std::vector<CGroup*>& groups);
std::vector<u8> buildListReply();
