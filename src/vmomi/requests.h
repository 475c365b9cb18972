// The request documents of the operations that the client sends, with their
// arguments in the API's order.
#pragma once

#include <string>
#include <span>
#include <string_view>

#include "vmomi/types.h"

namespace vmomi {

// RetrieveServiceContent on the ServiceInstance.
std::string RetrieveServiceContentRequest();

// Login on `sessionManager`. `password` is sent even when empty; `locale` is
// left out when empty.
std::string LoginRequest(const ManagedObjectReference& sessionManager, std::string_view user,
                         std::string_view password, std::string_view locale);

// Logout on `sessionManager`: ends the session of the request's cookie.
std::string LogoutRequest(const ManagedObjectReference& sessionManager);

// CreateContainerView on `viewManager` of every VirtualMachine below `container`, recursively.
std::string CreateContainerViewRequest(const ManagedObjectReference& viewManager,
                                       const ManagedObjectReference& container);

// RetrieveProperties on `propertyCollector`: all properties of every
// VirtualMachine in `view` (the view itself skipped).
std::string RetrievePropertiesRequest(const ManagedObjectReference& propertyCollector,
                                      const ManagedObjectReference& view);

// ResetVM_Task on the machine `vm`.
std::string ResetVmTaskRequest(const ManagedObjectReference& vm);

// RetrieveProperties on `propertyCollector`: runtime.powerState and
// guestHeartbeatStatus of the one machine `vm`.
std::string MachineStateRequest(const ManagedObjectReference& propertyCollector, const ManagedObjectReference& vm);

// CreateScreenshot_Task on the machine `vm`.
std::string CreateScreenshotTaskRequest(const ManagedObjectReference& vm);

// LogUserEvent on `eventManager`: the event `msg` on the entity `vm`.
std::string LogUserEventRequest(const ManagedObjectReference& eventManager, const ManagedObjectReference& vm,
                                std::string_view msg);

// HasPrivilegeOnEntity on `authorizationManager`: whether the session
// `sessionId` holds each of `privileges` on `entity`.
std::string HasPrivilegeOnEntityRequest(const ManagedObjectReference& authorizationManager,
                                        const ManagedObjectReference& entity, std::string_view sessionId,
                                        std::span<const std::string_view> privileges);

// CreatePropertyCollector on the ServiceContent's `propertyCollector`.
std::string CreatePropertyCollectorRequest(const ManagedObjectReference& propertyCollector);

// CreateFilter on `collector` for the `info` of `task`, partialUpdates false.
std::string CreateFilterRequest(const ManagedObjectReference& collector, const ManagedObjectReference& task);

// WaitForUpdatesEx on `collector`; `version` left out when empty; no options.
std::string WaitForUpdatesExRequest(const ManagedObjectReference& collector, std::string_view version);

// DestroyPropertyCollector on `collector`.
std::string DestroyPropertyCollectorRequest(const ManagedObjectReference& collector);

}  // namespace vmomi
