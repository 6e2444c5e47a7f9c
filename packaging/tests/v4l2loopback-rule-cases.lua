-- Cases for the WirePlumber rule 60-quorvi-v4l2loopback.lua, run by check-camera-settings
-- with wpexec: the rule file is put in place of the line RULES_HERE, then each case's
-- device properties are matched as WirePlumber's V4L2 monitor matches them.
v4l2_monitor = { rules = {} }
RULES_HERE
local rules = v4l2_monitor.rules
for _, r in ipairs(rules) do
  r.interests = {}
  for _, i in ipairs(r.matches) do
    local desc = { type = "properties" }
    for _, c in ipairs(i) do c.type = "pw"; table.insert(desc, Constraint(c)) end
    table.insert(r.interests, Interest(desc))
  end
end
local function disabled(props)
  for _, r in ipairs(rules) do
    for _, interest in ipairs(r.interests) do
      if interest:matches(props) then return r.apply_properties["device.disabled"] == true end
    end
  end
  return false
end
local cases = {
  { { ["device.product.name"] = "Quorvi 1", ["device.name"] = "v4l2_device.pci-0000_00_14.0" }, true },
  { { ["device.product.name"] = "Quorvi 4" }, true },
  { { ["api.v4l2.cap.card"] = "Quorvi 2" }, true },
  { { ["device.product.name"] = "Integrated Camera" }, false },
  { { ["device.product.name"] = "Dummy video device (0x0000)" }, false },
  { { ["device.product.name"] = "My Quorvi" }, false },
}
local failed = 0
for _, c in ipairs(cases) do
  local got = disabled(c[1])
  local label = c[1]["device.product.name"] or c[1]["api.v4l2.cap.card"]
  print(string.format("%s \"%s\": %s", got == c[2] and "ok" or "FAIL", label, got and "disabled" or "kept"))
  if got ~= c[2] then failed = failed + 1 end
end
if failed > 0 then os.exit(1) end
Core.quit()
