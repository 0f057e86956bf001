// Opening, closing and deleting the message files of a *.MSG area, and the
// text position and length operations.
#include <cstring>

#include "core/control_info.h"
#include "core/library.h"
#include "platform/env.h"
#include "sdm/sdm_types.h"
#include "sdm/stored_message.h"

namespace brevel::sdm {
namespace {

using platform::Access;
using platform::GetEnv;
using platform::OpenOptions;
using platform::Share;

// Resolves CURRENT_MSG, PREVIOUS_MSG, NEXT_MSG and checks a plain number
// (a new message's number comes from NewMessageNumber); 0 with last_error
// set when there is no such message.
uint32_t ResolveNumber(AreaHandle* area, uint16_t mode, uint32_t msg_number) {
  const SdmArea* sdm = SdmOf(area);
  uint32_t number = 0;
  if (msg_number == CURRENT_MSG) {
    number = area->current_msg;
  } else if (msg_number == PREVIOUS_MSG) {
    for (uint32_t i = area->num_msg; i-- > 0;) {
      if (sdm->msg_numbers[i] < area->current_msg) {
        number = sdm->msg_numbers[i];
        break;
      }
    }
  } else if (msg_number == NEXT_MSG) {
    for (uint32_t i = 0; i < area->num_msg; ++i) {
      if (sdm->msg_numbers[i] > area->current_msg) {
        number = sdm->msg_numbers[i];
        break;
      }
    }
  } else if (mode == MODE_CREATE) {
    // A number above 65535 could never be found again.
    if (msg_number > kHighestNumber) {
      SetError(ERR_BAD_ARG);
      return 0;
    }
    return msg_number;
  } else if (FindNumber(area, msg_number) >= 0) {
    number = msg_number;
  }
  // Message 0 (CURRENT_MSG before any open) never has a file.
  if (number == 0 || number > kHighestNumber) {
    SetError(ERR_NOT_FOUND);
    return 0;
  }
  return number;
}

OpenOptions OptionsFor(uint16_t mode) {
  OpenOptions options;
  options.share = Share::kDenyNone;
  switch (mode) {
    case MODE_CREATE:
      options.access = Access::kReadWrite;
      options.create = true;
      options.truncate = true;
      // A new message file is never written through a planted link, nor
      // into anything but a regular file.
      options.no_follow = true;
      break;
    case MODE_READ: options.access = Access::kRead; break;
    case MODE_REWRITE: options.access = Access::kWrite; break;
    default: options.access = Access::kReadWrite; break;
  }
  return options;
}

// Loads the control information with a read that asks for nothing; false
// when the read fails.
bool LoadControl(MsgHandle* msg) {
  return ReadMessage(msg, nullptr, 0, 0, nullptr, 0, nullptr) != kAllOnes;
}

}  // namespace

MsgHandle* OpenMessage(AreaHandle* area, uint16_t mode, uint32_t msg_number) {
  return OpenMessageFile(area, mode, msg_number, /*truncate=*/true);
}

MsgHandle* OpenMessageFile(AreaHandle* area, uint16_t mode, uint32_t msg_number, bool truncate) {
  if (!CheckArea(area)) return nullptr;
  const bool new_number = mode == MODE_CREATE && msg_number == 0;
  bool name_free = false;
  uint32_t number = new_number ? NewMessageNumber(area, &name_free) : ResolveNumber(area, mode, msg_number);
  if (number == 0) return nullptr;
  // The entry found becomes current even when its file cannot be opened,
  // so that the next move goes on past it.
  if (msg_number == NEXT_MSG || msg_number == PREVIOUS_MSG) area->current_msg = number;
  OpenOptions options = OptionsFor(mode);
  options.truncate = options.truncate && truncate;
  options.exclusive = name_free;
  int file = GetEnv()->Open(MessageFileName(area, number), options);
  // Another program made a file of that name after the lookup: the number
  // is that program's, and this message takes the next free one.  Every
  // round raises high_msg, so this ends at the highest number at the latest.
  while (file < 0 && options.exclusive && GetEnv()->LastError() == platform::Error::kExists) {
    // A link or special file planted there is no message: the plain open
    // refuses it and says so, and nothing is written through it.
    const platform::FileInfo there = GetEnv()->Stat(MessageFileName(area, number));
    if (there.exists && (there.is_symlink || !there.is_regular)) {
      options.exclusive = false;
      file = GetEnv()->Open(MessageFileName(area, number), options);
      break;
    }
    if (!CatchUpWithDirectory(area)) return nullptr;
    number = NewMessageNumber(area, &name_free);
    if (number == 0) return nullptr;
    options.exclusive = name_free;
    file = GetEnv()->Open(MessageFileName(area, number), options);
  }
  if (file < 0) {
    SetError(mode == MODE_CREATE ? ERR_BAD_FILE : ERR_NOT_FOUND);
    return nullptr;
  }
  area->current_msg = number;
  auto* msg = static_cast<SdmMessage*>(AllocateBlock(sizeof(SdmMessage)));
  if (msg == nullptr) {
    GetEnv()->Close(file);
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }
  std::memset(msg, 0, sizeof *msg);
  if (mode == MODE_CREATE && !AddNumber(area, static_cast<uint16_t>(number))) {
    ReleaseBlock(msg);
    GetEnv()->Close(file);
    return nullptr;
  }
  msg->msg_file = file;
  msg->number = number;
  msg->text_pos = 0;
  msg->control_length = kAllOnes;
  msg->control_info = nullptr;
  msg->text_start = 0;
  msg->kludge_length = 0;
  msg->body_length = mode == MODE_CREATE ? 0 : kAllOnes;
  msg->common.area = area;
  msg->common.msg_id = MSG_ID;
  msg->common.msg_version = MSG_VERSION;
  ++SdmOf(area)->open_msgs;
  SetError(ERR_NONE);
  return &msg->common;
}

int CloseMessage(MsgHandle* handle) {
  if (!CheckMessage(handle)) return -1;
  SdmMessage* msg = AsSdm(handle);
  --SdmOf(handle->area)->open_msgs;
  ReleaseControlBuffer(msg->control_info);
  GetEnv()->Close(msg->msg_file);
  msg->common.msg_id = 0;
  msg->common.msg_version = 0;
  ReleaseBlock(msg);
  SetError(ERR_NONE);
  return 0;
}

int KillMessage(AreaHandle* area, uint32_t msg_number) {
  if (!CheckArea(area)) return -1;
  if (FindNumber(area, msg_number) < 0 || !GetEnv()->Delete(MessageFileName(area, msg_number))) {
    SetError(ERR_NOT_FOUND);
    return -1;
  }
  RemoveNumber(area, static_cast<uint16_t>(msg_number));
  SetError(ERR_NONE);
  return 0;
}

int SetTextPosition(MsgHandle* handle, uint32_t position) {
  if (!CheckMessage(handle)) return -1;
  AsSdm(handle)->text_pos = position;
  SetError(ERR_NONE);
  return 0;
}

uint32_t GetTextPosition(MsgHandle* handle) {
  if (!CheckMessage(handle)) return kAllOnes;
  SetError(ERR_NONE);
  return AsSdm(handle)->text_pos;
}

uint32_t GetTextLength(MsgHandle* handle) {
  if (!CheckMessage(handle)) return kAllOnes;
  SdmMessage* msg = AsSdm(handle);
  if (msg->body_length == kAllOnes) {
    const int64_t size = GetEnv()->FileSize(msg->msg_file);
    msg->body_length = size > static_cast<int64_t>(kStoredHeaderSize)
                           ? static_cast<uint32_t>(size - static_cast<int64_t>(kStoredHeaderSize))
                           : 0;
  }
  if (msg->control_length == kAllOnes && !LoadControl(handle)) return 0;
  SetError(ERR_NONE);
  return msg->body_length > msg->text_start ? msg->body_length - msg->text_start : 0;
}

uint32_t GetControlLength(MsgHandle* handle) {
  if (!CheckMessage(handle)) return kAllOnes;
  SdmMessage* msg = AsSdm(handle);
  if (msg->control_length == kAllOnes && !LoadControl(handle)) return 0;
  SetError(ERR_NONE);
  // No control information could be built from an empty body.
  return msg->control_length == kAllOnes ? 0 : msg->control_length;
}

}  // namespace brevel::sdm
