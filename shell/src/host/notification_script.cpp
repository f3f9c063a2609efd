/*
 * Hands the page a script that adds a read-only `notification` object to the global API object;
 * each of its functions forwards to the command "plugin:notification|<op>" through the API's core
 * invoke. The script does nothing when the API object or its core is missing, or when
 * `notification` is already there, so running it twice is harmless.
 */
#include "host/notification_service.hpp"

namespace fenu::host {

// A bare text becomes {title: text}, and an object is copied, so the page's own object is never
// the one sent. batch maps each entry through that step, while cancel and removeActive pass
// entries as given; a missing list becomes an empty array.
std::string notification_api_script() {
  return R"JS((() => {
  const api = window.__FENU__;
  if (!api || !api.core || Object.prototype.hasOwnProperty.call(api, 'notification')) return;
  const { invoke } = api.core;
  const call = (op, args) => invoke('plugin:notification|' + op, args || {});
  const options = (o) => (typeof o === 'string' ? { title: o } : Object.assign({}, o));
  const notification = Object.freeze({
    isPermissionGranted: () => call('is_permission_granted'),
    permissionState: () => call('permission_state'),
    checkPermissions: () => call('check_permissions'),
    requestPermission: () => call('request_permission'),
    notify: (o) => call('notify', { options: options(o) }),
    show: (o) => call('show', { options: options(o) }),
    batch: (list) => call('batch', { notifications: Array.from(list || [], options) }),
    cancel: (ids) => call('cancel', { notifications: Array.from(ids || []) }),
    getActive: () => call('get_active'),
    removeActive: (list) => call('remove_active', { notifications: Array.from(list || []) }),
    getPending: () => call('get_pending'),
    createChannel: (channel) => call('create_channel', channel),
    deleteChannel: (id) => call('delete_channel', { id }),
    listChannels: () => call('list_channels'),
    registerActionTypes: (types) => call('register_action_types', { types }),
    registerListener: (event, handler) => call('register_listener', { event, handler }),
    removeListener: (event, id) => call('remove_listener', { event, id }),
  });
  Object.defineProperty(api, 'notification', { value: notification, enumerable: true });
})();
)JS";
}

}  // namespace fenu::host
