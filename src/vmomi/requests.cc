/*
 * Builds the text of each request without keeping state or sending anything. A builder joins its
 * arguments into one string and hands it to soap::Document with the operation's name and the type
 * and value of the object it is invoked on. The order of concatenation is the order on the wire,
 * so it must stay the order the API declares. References found in one reply, such as those of the
 * ServiceContent, become the targets of later requests.
 */
#include "vmomi/requests.h"

#include "soap/request.h"

namespace vmomi {
namespace {

// The object on which RetrieveServiceContent is invoked.
constexpr std::string_view kServiceInstance = "ServiceInstance";
// The managed object type that the listing asks for.
constexpr std::string_view kVirtualMachineType = "VirtualMachine";
// The Task property that the wait follows.
constexpr std::string_view kTaskInfoPath = "info";
// The two properties of one machine that the look before a reset asks for.
constexpr std::string_view kPowerStatePath = "runtime.powerState";
constexpr std::string_view kHeartbeatPath = "guestHeartbeatStatus";

}  // namespace

// The one request here that needs no reference from an earlier reply: the fixed name serves as
// both type and value.
std::string RetrieveServiceContentRequest() {
  return soap::Document("RetrieveServiceContent", kServiceInstance, kServiceInstance, "");
}

std::string LoginRequest(const ManagedObjectReference& sessionManager, std::string_view user,
                         std::string_view password, std::string_view locale) {
  std::string args = soap::Element("userName", user) + soap::Element("password", password);
  if (!locale.empty()) args += soap::Element("locale", locale);
  return soap::Document("Login", sessionManager.type, sessionManager.value, args);
}

std::string LogoutRequest(const ManagedObjectReference& sessionManager) {
  return soap::Document("Logout", sessionManager.type, sessionManager.value, "");
}

std::string CreateContainerViewRequest(const ManagedObjectReference& viewManager,
                                       const ManagedObjectReference& container) {
  // Without recursive the view would hold only the direct children of the container, and machines
  // in nested folders would be missed.
  std::string args = soap::RefElement("container", container.type, container.value) +
                     soap::Element("type", kVirtualMachineType) + soap::Element("recursive", "true");
  return soap::Document("CreateContainerView", viewManager.type, viewManager.value, args);
}

std::string RetrievePropertiesRequest(const ManagedObjectReference& propertyCollector,
                                      const ManagedObjectReference& view) {
  // The search starts at the view, which is skipped, and the TraversalSpec follows its `view`
  // property to the machines. The xsi:type is needed because selectSet is declared with the base
  // type SelectionSpec. The two type elements differ: the first names the objects whose properties
  // are wanted, the second the object that the path starts from.
  std::string args = "<specSet><propSet>" + soap::Element("type", kVirtualMachineType) +
                     soap::Element("all", "true") + "</propSet><objectSet>" +
                     soap::RefElement("obj", view.type, view.value) + soap::Element("skip", "true") +
                     "<selectSet xsi:type=\"TraversalSpec\">" + soap::Element("type", view.type) +
                     soap::Element("path", "view") + "</selectSet></objectSet></specSet>";
  return soap::Document("RetrieveProperties", propertyCollector.type, propertyCollector.value, args);
}

std::string ResetVmTaskRequest(const ManagedObjectReference& vm) {
  return soap::Document("ResetVM_Task", vm.type, vm.value, "");
}

std::string MachineStateRequest(const ManagedObjectReference& propertyCollector, const ManagedObjectReference& vm) {
  // Here the starting object is the machine itself, so skip is false and no traversal is needed.
  // The power state is asked for by its full path, so it comes back as a property of that name and
  // not inside a `runtime` object.
  std::string args = "<specSet><propSet>" + soap::Element("type", kVirtualMachineType) +
                     soap::Element("all", "false") + soap::Element("pathSet", kPowerStatePath) +
                     soap::Element("pathSet", kHeartbeatPath) + "</propSet><objectSet>" +
                     soap::RefElement("obj", vm.type, vm.value) + soap::Element("skip", "false") +
                     "</objectSet></specSet>";
  return soap::Document("RetrieveProperties", propertyCollector.type, propertyCollector.value, args);
}

std::string CreateScreenshotTaskRequest(const ManagedObjectReference& vm) {
  return soap::Document("CreateScreenshot_Task", vm.type, vm.value, "");
}

std::string LogUserEventRequest(const ManagedObjectReference& eventManager, const ManagedObjectReference& vm,
                                std::string_view msg) {
  std::string args = soap::RefElement("entity", vm.type, vm.value) + soap::Element("msg", msg);
  return soap::Document("LogUserEvent", eventManager.type, eventManager.value, args);
}

std::string HasPrivilegeOnEntityRequest(const ManagedObjectReference& authorizationManager,
                                        const ManagedObjectReference& entity, std::string_view sessionId,
                                        std::span<const std::string_view> privileges) {
  std::string args = soap::RefElement("entity", entity.type, entity.value) + soap::Element("sessionId", sessionId);
  // Each privilege becomes a privId of its own, in the order of the span. The reply answers in
  // that order, so the value at index 1 of BooleansReader belongs to privileges[1].
  for (std::string_view p : privileges) args += soap::Element("privId", p);
  return soap::Document("HasPrivilegeOnEntity", authorizationManager.type, authorizationManager.value, args);
}

std::string CreatePropertyCollectorRequest(const ManagedObjectReference& propertyCollector) {
  return soap::Document("CreatePropertyCollector", propertyCollector.type, propertyCollector.value, "");
}

std::string CreateFilterRequest(const ManagedObjectReference& collector, const ManagedObjectReference& task) {
  // The property is tied to the task's own type, and without a skip the task itself is reported.
  // With partialUpdates false a change inside `info`, such as a new state, reports the whole
  // `info` and not just the nested member.
  std::string args = "<spec><propSet>" + soap::Element("type", task.type) +
                     soap::Element("pathSet", kTaskInfoPath) + "</propSet><objectSet>" +
                     soap::RefElement("obj", task.type, task.value) + "</objectSet></spec>" +
                     soap::Element("partialUpdates", "false");
  return soap::Document("CreateFilter", collector.type, collector.value, args);
}

std::string WaitForUpdatesExRequest(const ManagedObjectReference& collector, std::string_view version) {
  // The first wait has no version yet and gets the current state, so a Task that ended before the
  // filter existed is still noticed. Later waits send the version of the last update set and get
  // what changed since then.
  std::string args = version.empty() ? std::string() : soap::Element("version", version);
  return soap::Document("WaitForUpdatesEx", collector.type, collector.value, args);
}

// The wait passes the collector it created itself here, not the one of the ServiceContent; its
// filters go with it.
std::string DestroyPropertyCollectorRequest(const ManagedObjectReference& collector) {
  return soap::Document("DestroyPropertyCollector", collector.type, collector.value, "");
}

}  // namespace vmomi
