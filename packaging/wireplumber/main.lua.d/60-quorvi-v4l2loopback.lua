-- Quorvi: its cameras are PipeWire nodes already. The V4L2 loopback devices it writes the
-- same pictures into (card labels "Quorvi 1" … "Quorvi 4", see
-- /etc/modprobe.d/quorvi-v4l2loopback.conf) are left out of WirePlumber's V4L2 monitor, so
-- that PipeWire-aware programs do not list each camera twice. Runs after 50-v4l2-config.lua
-- (which sets v4l2_monitor.rules) and before 90-enable-all.lua (which starts the monitor).
table.insert(v4l2_monitor.rules, {
  matches = {
    { { "device.product.name", "matches", "Quorvi*" } },
    { { "api.v4l2.cap.card", "matches", "Quorvi*" } },
  },
  apply_properties = {
    ["device.disabled"] = true,
    ["node.disabled"] = true,
  },
})
