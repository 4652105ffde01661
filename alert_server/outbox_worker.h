// The alert server's share of the mail outbox (platform/mail/outbox.h): alert mails whose first
// attempt failed for a reason that may pass wait there, and a thread of this server tries them
// again with their product's SMTP settings as they are at each attempt. A delivery writes an
// information entry to the event log naming the subject and how late it went; a message given
// up writes an error entry. While any message waits, the thread holds a server reference
// (ServerLock), so the server does not end; it ends as before once the outbox is empty and no
// client holds it. Every start takes up what an earlier server left, and removes the
// temporary files of writes that a crash cut short (MailOutboxRemoveLeftovers).
#pragma once

#include "platform/core/types.h"

inline constexpr DWORD kDefaultRetryHours = 24;

// Starts the thread; takes a server reference at once when mail waits. Called once, before any
// client can reach the server.
void StartOutbox();
// After a SendMail kept its mail, wrote its first attempt's entry and let go of the message
// (MailOutboxHold): the server stays alive until the outbox is empty, and the thread learns of
// the new message (a pass that found it still held tries it now when it is due). Safe from any
// thread; does nothing before StartOutbox.
void NoteOutboxMail();
// Ends the thread (the outbox is empty then, or the server would not be ending).
void StopOutbox();
