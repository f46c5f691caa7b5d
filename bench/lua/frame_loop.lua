-- A game-like loop: each frame makes entities with a few fields and a name,
-- keeps some of them for a while and drops the rest, and ends with frame().
local frames = tonumber(ARG) or 3000
local kept, cursor = {}, 1
local sum = 0
for f = 1, frames do
  local batch = {}
  for i = 1, 200 do
    local e = { x = i, y = f, name = "entity" .. (i % 50), tags = { i, f } }
    batch[#batch + 1] = e
    sum = sum + #e.name
  end
  for i = 1, 4 do
    kept[cursor] = batch[i * 50]
    cursor = cursor % 512 + 1
  end
  frame()
end
print(sum, #kept)
