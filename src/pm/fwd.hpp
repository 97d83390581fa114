// pm/fwd.hpp: declarations of the classes the shared application state holds and hands on, for
// headers that only name them (a pointer, a reference); each is defined in its own folder's header.
#pragma once

namespace pm::bridges { struct BridgeState; class BrowserManager; struct SseProxyState; class ProxySpillManager; }
namespace pm::core { class AppHandleSlot; }
namespace pm::cron_task { class CronTaskManager; }
namespace pm::desktop { class DesktopState; }
namespace pm::floating_ball { class FloatingBall; }
namespace pm::im { struct AgentState; struct ImBotState; struct ImRuntimeServices; }
namespace pm::net { class HttpClient; class CurlHttpClient; }
namespace pm::platform { class HeldWakeLock; class WakeLocks; }
namespace pm::shell { class Shell; class UpdateService; }
namespace pm::sidecar { class SidecarRegistry; class SpawnGate; }
namespace pm::search { class SearchEngineSlot; }
namespace pm::space { struct SpaceBuildCapability; }
namespace pm::tasks { class TaskStore; class ThoughtStore; class TaskSchedulerController; }
namespace pm::workspace_files { struct WorkspaceWatchers; class ProtectedIdentities; }
