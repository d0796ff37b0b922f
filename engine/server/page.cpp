// The built-in chat page served at "/" when no page directory is set: one self-contained
// document, a client of the server's own OpenAI-style API. Model text only ever reaches the
// document as text nodes.
#include <string_view>

namespace pelk {

namespace {

// Holds the whole chat page as one compiled-in string and hands it out through a single function.
// All behaviour lives in the page's script, which keeps the conversation in the object S in the
// browser and posts the full history with each question. send() drives a turn: it reads the
// streamed reply line by line, sorts the pieces into thinking and answer, and a timer redraws both
// while they grow. At the end the turn is either kept in S.messages or taken back, with the
// question returned to the box.
constexpr std::string_view kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Pelk chat</title>
<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 32 32'%3E%3Crect width='32' height='32' rx='7' fill='%233358e6'/%3E%3Ctext x='16' y='23' font-size='20' text-anchor='middle' fill='white' font-weight='bold' font-family='sans-serif'%3EP%3C/text%3E%3C/svg%3E">
<style>
:root{--bg:#ffffff;--surface:#f5f6f8;--text:#1b1c20;--muted:#62646e;--line:#e2e4ea;--accent:#2f55e0;--accent-text:#ffffff;--user:#edf0fc;--code:#f0f1f5;--warn-bg:#fff4d6;--warn-text:#6b4700;--warn-line:#ecd596}
@media (prefers-color-scheme:dark){:root{--bg:#131416;--surface:#1b1c20;--text:#e9eaee;--muted:#9b9ea9;--line:#2b2d34;--accent:#7f99ff;--accent-text:#0e1220;--user:#222744;--code:#22242a;--warn-bg:#3a2f10;--warn-text:#f2d48a;--warn-line:#5b4a1c}}
*{box-sizing:border-box}
html,body{height:100%;margin:0}
body{display:grid;grid-template-rows:auto 1fr auto auto;height:100vh;background:var(--bg);color:var(--text);font:15px/1.5 system-ui,-apple-system,"Segoe UI",sans-serif}
.col{width:100%;max-width:780px;margin:0 auto;padding:0 16px}
header{border-bottom:1px solid var(--line)}
header .col{display:flex;align-items:center;gap:12px;height:52px}
.brand{font-weight:700}
#model{color:var(--muted);flex:1;overflow:hidden;white-space:nowrap;text-overflow:ellipsis}
#meter{display:flex;align-items:center;gap:6px;color:var(--muted);font-size:13px}
#meter[hidden]{display:none}
#bar{width:64px;height:6px;background:var(--line);border-radius:3px;overflow:hidden}
#fill{height:100%;width:0;background:var(--accent)}
@media (max-width:560px){#bar{display:none}}
label.switch{display:flex;align-items:center;gap:4px;font-size:13px;color:var(--muted)}
button{font:inherit;border:1px solid var(--line);background:var(--surface);color:var(--text);border-radius:8px;padding:6px 12px;cursor:pointer}
button.primary{background:var(--accent);color:var(--accent-text);border-color:var(--accent)}
main{overflow-y:auto}
#log{padding:16px 0}
.empty{text-align:center;margin-top:12vh}
.empty h1{font-size:24px;margin:0 0 8px}
.empty p{color:var(--muted)}
.empty button{display:block;margin:8px auto;max-width:100%}
.turn{margin:12px 0}
.user{display:flex;justify-content:flex-end}
.user div{background:var(--user);border-radius:14px;padding:8px 14px;max-width:85%;white-space:pre-wrap}
details.think{border:1px solid var(--line);border-radius:8px;padding:4px 10px;margin-bottom:8px;color:var(--muted)}
details.think[hidden]{display:none}
details.think div{max-height:320px;overflow-y:auto;white-space:pre-wrap;font-size:14px}
.answer p{white-space:pre-wrap}
.answer pre{background:var(--code);padding:10px;border-radius:8px;overflow-x:auto}
.answer code{background:var(--code);border-radius:4px;padding:0 3px}
.answer pre code{padding:0}
.note{color:var(--muted)}
#notice{background:var(--warn-bg);color:var(--warn-text);border-top:1px solid var(--warn-line)}
#notice .col{display:flex;align-items:center;gap:12px;padding:8px 16px}
#notice[hidden]{display:none}
#notice span{flex:1}
footer .col{display:flex;gap:8px;padding:12px 16px}
textarea{flex:1;resize:none;font:inherit;color:var(--text);background:var(--surface);border:1px solid var(--line);border-radius:10px;padding:8px 12px;max-height:40vh}
#status{position:absolute;left:-9999px}
</style>
</head>
<body>
<header><div class="col"><span class="brand">Pelk</span><span id="model">connecting&hellip;</span><span id="meter" hidden title="Tokens of this conversation, against the model's window"><span id="bar"><span id="fill"></span></span><span id="meter-text"></span></span><label class="switch" title="Let the model think before it answers (models that support it)"><input type="checkbox" id="think" checked>Thinking</label><button id="new">New chat</button></div></header>
<main id="scroller"><div class="col" id="log" role="log" aria-label="Conversation"></div></main>
<div id="notice" role="alert" hidden><div class="col"><span id="notice-text"></span><button id="notice-new">New chat</button></div></div>
<footer><div class="col"><textarea id="box" rows="1" placeholder="Message" title="Enter sends, Shift+Enter adds a line"></textarea><button id="send" class="primary">Send</button><button id="stop" hidden>Stop</button></div></footer>
<div id="status" aria-live="polite"></div>
<script>
"use strict";
const S={model:"",window:0,messages:[],busy:false,abort:null,used:0};
const $=id=>document.getElementById(id);
const log=$("log"),box=$("box"),scroller=$("scroller");
const REACH="Cannot reach the model server. If you started it with pelk run, check that it is still running in the terminal.";
const fmt=n=>Number(n).toLocaleString("en-US");
function el(tag,cls,text){const e=document.createElement(tag);if(cls)e.className=cls;if(text!==undefined)e.textContent=text;return e;}
function status(t){$("status").textContent=t;}
function notice(t){$("notice-text").textContent=t;$("notice").hidden=!t;}
function windowNotice(){notice("This conversation is longer than the model's window"+(S.window?" ("+fmt(S.window)+" tokens)":"")+". Start a new chat.");}
function meter(){const m=$("meter");if(!S.window||!S.used){m.hidden=true;return;}m.hidden=false;const f=Math.min(1,S.used/S.window);$("meter-text").textContent=fmt(S.used)+" / "+fmt(S.window)+" tokens";const fill=$("fill");fill.style.width=(f*100).toFixed(1)+"%";fill.style.background=f>=0.97?"#c0392b":f>=0.8?"#d98b00":"var(--accent)";}
const SUGGEST=["Explain lossless compression in two sentences.","Write a Python function that checks whether a string is a palindrome.","Give me three ideas for a weekend project."];
function showEmpty(){log.textContent="";const d=el("div","empty");d.appendChild(el("h1","","Ask anything"));d.appendChild(el("p","","The model runs on this computer's GPU. Nothing you type leaves it."));for(const s of SUGGEST){const b=el("button","",s);b.onclick=()=>{box.value=s;send();};d.appendChild(b);}log.appendChild(d);}
function nearEnd(){return scroller.scrollHeight-scroller.scrollTop-scroller.clientHeight<90;}
function follow(){scroller.scrollTop=scroller.scrollHeight;}
try{if(localStorage.getItem("pelk.think")==="0")$("think").checked=false;}catch(e){}
$("think").onchange=()=>{try{localStorage.setItem("pelk.think",$("think").checked?"1":"0");}catch(e){}};
function inline(parent,text){
  const re=/`([^`]+)`|\*\*([^*]+)\*\*|\*([^*\s][^*]*)\*|\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)/g;
  for(const line of text.split("\n").map((l,i,a)=>i<a.length-1?l+"\n":l)){
    let last=0,m;re.lastIndex=0;
    while((m=re.exec(line))){
      if(m.index>last)parent.appendChild(document.createTextNode(line.slice(last,m.index)));
      if(m[1]!==undefined)parent.appendChild(el("code","",m[1]));
      else if(m[2]!==undefined)parent.appendChild(el("strong","",m[2]));
      else if(m[3]!==undefined)parent.appendChild(el("em","",m[3]));
      else{const a=el("a","",m[4]);a.href=m[5];a.target="_blank";a.rel="noopener noreferrer";try{a.title=new URL(m[5]).host;}catch(e){}parent.appendChild(a);}
      last=re.lastIndex;
    }
    if(last<line.length)parent.appendChild(document.createTextNode(line.slice(last)));
  }
}
function markdown(target,text){
  target.textContent="";const lines=text.split("\n");let para=null,list=null,listNum=false;
  const endPara=()=>{para=null;},endList=()=>{list=null;};
  for(let i=0;i<lines.length;i++){
    const line=lines[i];
    if(line.startsWith("```")){endPara();endList();const pre=el("pre"),code=el("code");const body=[];i++;while(i<lines.length&&!/^```\s*$/.test(lines[i])){body.push(lines[i]);i++;}code.textContent=body.join("\n");pre.appendChild(code);target.appendChild(pre);continue;}
    let m=/^(#{1,4})\s+(.*)$/.exec(line);
    if(m){endPara();endList();const h=el("h"+(m[1].length+1));inline(h,m[2]);target.appendChild(h);continue;}
    m=/^\s*([-*+]|\d+[.)])\s+(.*)$/.exec(line);
    if(m){endPara();const num=/\d/.test(m[1]);if(!list||listNum!==num){list=el(num?"ol":"ul");listNum=num;target.appendChild(list);}const li=el("li");inline(li,m[2]);list.appendChild(li);continue;}
    if(!line.trim()){endPara();endList();continue;}
    endList();
    if(!para){para=el("p");target.appendChild(para);inline(para,line);}else inline(para,"\n"+line);
  }
}
function splitter(){
  let state="start",buf="",flag=false;
  return function(text,final){
    buf+=text;const out=[];
    for(;;){
      if(state==="start"){const t=buf.replace(/^\s+/,"");if(t.startsWith("<think>")){buf=t.slice(7).replace(/^\n+/,"");state="inside";continue;}if("<think>".startsWith(t)&&!final)return out;state="done";continue;}
      if(state==="inside"){const p=buf.indexOf("</think>");if(p>=0){if(p>0)out.push(["think",buf.slice(0,p)]);buf=buf.slice(p+8);flag=true;state="done";continue;}let keep=0;if(!final){for(let k=Math.min(7,buf.length);k>=1;k--){if("</think>".startsWith(buf.slice(buf.length-k))){keep=k;break;}}}const give=buf.slice(0,buf.length-keep);buf=buf.slice(buf.length-keep);if(give)out.push(["think",give]);return out;}
      if(flag){buf=buf.replace(/^\n+/,"");if(!buf)return out;flag=false;}
      if(buf)out.push(["answer",buf]);buf="";return out;
    }
  };
}
async function loadModel(){
  try{
    const r=await fetch("/v1/models");
    if(r.status===401){$("model").textContent="needs an API key";notice("This server wants an API key (it was started with --api-key), and this page does not send one. Use another client, or start the server without a key.");return;}
    const j=await r.json();const m=j.data[0];S.model=m.id;S.window=m.max_model_len||0;
    $("model").textContent=m.id+(S.window?" \u00b7 "+fmt(S.window)+"-token window":"");document.title="Pelk \u00b7 "+m.id;
  }catch(e){$("model").textContent="no model server";notice(REACH);}
}
function setBusy(b){S.busy=b;$("send").hidden=b;$("stop").hidden=!b;}
async function send(){
  const text=box.value;if(S.busy||!text.trim())return;
  box.value="";grow();notice("");if(!S.messages.length)log.textContent="";
  S.messages.push({role:"user",content:text});
  const ut=el("div","turn user");ut.appendChild(el("div","",text));log.appendChild(ut);
  const mt=el("div","turn model");const det=el("details","think");det.hidden=true;const sum=el("summary","","Thinking\u2026");const tb=el("div");det.appendChild(sum);det.appendChild(tb);
  const ans=el("div","answer");const ph=el("span","note","\u2026");mt.appendChild(det);mt.appendChild(ans);mt.appendChild(ph);log.appendChild(mt);follow();
  setBusy(true);status("The model is answering");
  const ctl=new AbortController();S.abort=ctl;const t0=Date.now();
  let think="",answer="",firstThink=true,firstAnswer=true,usage=0,finish=null,ended=false,fail=null,cancelled=false;
  const split=splitter();
  const addPiece=(kind,t)=>{if(kind==="think"){if(firstThink)t=t.replace(/^\n+/,"");if(!t)return;if(firstThink){det.hidden=false;det.open=true;}firstThink=false;think+=t;}else{if(firstAnswer)t=t.replace(/^\n+/,"");if(!t)return;if(firstAnswer&&think){sum.textContent="Thought for "+Math.round((Date.now()-t0)/1000)+" s";det.open=false;}firstAnswer=false;answer+=t;}};
  const draw=()=>{const near=nearEnd();tb.textContent=think;if(!answer)tb.scrollTop=tb.scrollHeight;markdown(ans,answer);if(near)follow();};
  const timer=setInterval(draw,40);
  const handle=line=>{line=line.trim();if(!line.startsWith("data:"))return;const data=line.slice(5).trim();if(data==="[DONE]"){ended=true;return;}let j;try{j=JSON.parse(data);}catch(e){if(!fail)fail={cut:true,message:"a message arrived cut in two"};return;}
    if(j.error){if(!fail)fail={cut:true,server:true,message:j.error.message||String(j.error)};return;}
    if(j.usage&&j.usage.total_tokens)usage=j.usage.total_tokens;
    for(const c of j.choices||[]){const d=c.delta||{};const r=d.reasoning_content||d.reasoning;if(r)addPiece("think",r);if(d.content)for(const [k,t] of split(d.content,false))addPiece(k,t);if(c.finish_reason){finish=c.finish_reason;ended=true;}}};
  try{
    const body={model:S.model,messages:S.messages,stream:true,stream_options:{include_usage:true},chat_template_kwargs:{enable_thinking:$("think").checked}};
    const r=await fetch("/v1/chat/completions",{method:"POST",headers:{"Content-Type":"application/json"},body:JSON.stringify(body),signal:ctl.signal});
    if(!r.ok){let msg="HTTP "+r.status;try{const j=await r.json();msg=(j.error&&j.error.message)||j.message||msg;}catch(e){}fail={status:r.status,message:msg};}
    else{const reader=r.body.getReader();const dec=new TextDecoder();let rest="";
      for(;;){const {value,done}=await reader.read();if(done)break;rest+=dec.decode(value,{stream:true});let nl;while((nl=rest.indexOf("\n"))>=0){handle(rest.slice(0,nl));rest=rest.slice(nl+1);}}
      rest+=dec.decode();if(rest.trim())handle(rest);
      for(const [k,t] of split("",true))addPiece(k,t);
      if(!ended&&!fail)fail={cut:true,message:"the connection closed before the answer was finished"};}
  }catch(e){if(e.name==="AbortError")cancelled=true;else fail={status:0,message:String(e.message||e)};}
  clearInterval(timer);draw();ph.remove();
  if(!fail&&!cancelled&&!answer&&!think)fail={none:true,message:"no answer"};
  setBusy(false);S.abort=null;
  if(fail||(cancelled&&!answer)){
    ut.remove();mt.remove();S.messages.pop();if(!S.messages.length)showEmpty();box.value=text;grow();
    if(!fail){status("Stopped");return;}
    const m=fail.message||"";let n;
    if(/maximum context length|max_model_len|context (length|window)/i.test(m)){windowNotice();status("The request failed");return;}
    if(fail.status===401)n="This server wants an API key, and this page does not send one.";
    else if(fail.none)n="The model sent no answer. Your question is back in the box: ask again.";
    else if(fail.cut&&fail.server)n="The server could not finish the answer: "+m+". Your question is back in the box.";
    else if(fail.cut)n="The server stopped answering in the middle of the answer ("+m+"). Your question is back in the box: ask again.";
    else if(fail.status===0)n=REACH;
    else n="The server refused the request: "+m;
    notice(n);status("The request failed");return;
  }
  const near=nearEnd();
  if(cancelled)mt.appendChild(el("p","note","(Stopped.)"));
  if(answer)S.messages.push({role:"assistant",content:answer});else{S.messages.pop();sum.textContent="Thinking";}
  if(usage){S.used=usage;meter();}
  if(finish==="length"){mt.appendChild(el("p","note",answer?"(The answer was cut off: the conversation reached the model\u2019s window.)":"(The model was still thinking when the conversation reached its window.)"));windowNotice();}
  else if(S.window&&S.used>=0.97*S.window)windowNotice();
  status("Answer ready");if(near)follow();
}
function newChat(){if(S.abort)S.abort.abort();S.messages=[];S.used=0;showEmpty();notice("");meter();box.focus();}
function grow(){box.style.height="auto";box.style.height=Math.min(box.scrollHeight,window.innerHeight*0.4)+"px";}
$("send").onclick=send;$("stop").onclick=()=>{if(S.abort)S.abort.abort();};
$("new").onclick=newChat;$("notice-new").onclick=newChat;
box.addEventListener("input",grow);
box.addEventListener("keydown",e=>{if(e.key==="Enter"&&!e.shiftKey&&!e.isComposing){e.preventDefault();send();}});
showEmpty();loadModel();box.focus();
</script>
</body>
</html>
)PAGE";

}  // namespace

// The view points into a string literal, which lives as long as the process, so a caller may keep
// it without copying and call this from several threads at once. The bytes are the same on each
// call.
std::string_view builtin_chat_page() { return kPage; }

}  // namespace pelk
